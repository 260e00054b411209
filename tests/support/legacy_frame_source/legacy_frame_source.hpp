#pragma once

// A simulated first-generation-style sensor on a pseudo-terminal: it streams
// 37-byte compact frames at a chosen rate and can misbehave on request
// (garbage, bad checksums, wrong sync bytes, silence, a hang-up). Everything
// the program under test writes to the port is recorded.
//
// The port is a pseudo-terminal as it is: its exclusive-use flag (TIOCEXCL)
// outlives a program's close, as it does on a virtual or forwarded serial
// port, and is cleared only by whoever set it. The far end is read in packet
// mode, so the source also sees when the program flushes the port.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace legacy_sim {

constexpr std::size_t kFrameSize = 37;
constexpr std::uint8_t kSyncByte = 0xAA;

using Frame = std::array<std::uint8_t, kFrameSize>;

struct FrameContent {
  std::uint16_t status = 0;
  std::array<float, 6> wrench{};  // fx, fy, fz, tx, ty, tz
  std::uint32_t timestamp = 0;
  float temperature = 25.0f;
};

// Builds a compact frame with a correct checksum over bytes 1 to 34.
Frame makeFrame(const FrameContent& content, std::uint8_t sync = kSyncByte);

// One scripted action of the source.
struct Step {
  enum class Kind {
    Good,        // count frames with a correct checksum
    BadCrc,      // count frames whose checksum is wrong (sync byte right)
    BadSync,     // count frames with a wrong sync byte and a wrong checksum
    Garbage,     // count bytes that are not the sync byte
    Raw,         // the bytes in `bytes`, as they are
    Pause,       // silence for `seconds`
    Mark,        // report `text` once every earlier step has been written
    Status,      // the status word `count` for the frames that follow
    Timestamp,   // the timestamp `count` for the next frame
    HangUp,      // closes the terminal's far end, as an unplugged adapter does
    AwaitFlush,  // waits, at most `seconds`, until the program has flushed what it
                 // wrote to the port `count` times in all (tcflush with TCOFLUSH or
                 // TCIOFLUSH; setting the port up does)
  };
  Kind kind = Kind::Good;
  std::uint64_t count = 0;
  double seconds = 0.0;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

struct ReceivedChunk {
  std::chrono::steady_clock::time_point when;
  std::vector<std::uint8_t> bytes;
};

class LegacyFrameSource {
 public:
  // Opens the pseudo-terminal (raw mode on both ends) and starts the worker.
  // streaming: what the source does when no step is queued.
  explicit LegacyFrameSource(double rateHz = 500.0, bool streaming = true);
  ~LegacyFrameSource();
  LegacyFrameSource(const LegacyFrameSource&) = delete;
  LegacyFrameSource& operator=(const LegacyFrameSource&) = delete;

  const std::string& slavePath() const { return slavePath_; }

  void setStreaming(bool streaming);
  void setRate(double rateHz);
  // Sensor-time microseconds between two frames; 0 derives it from the rate.
  void setTimestampStep(std::uint32_t stepUs);
  void setNextTimestamp(std::uint32_t timestamp);
  void setStatus(std::uint16_t status);
  void setWrench(const std::array<float, 6>& wrench);
  // When set, "C" stops the stream and "R" starts it again, as the sensor does.
  void setObeyCommands(bool obey);

  void enqueue(const Step& step);
  // The steps' bytes go out back to back in one write, as the sensor's UART
  // sends them: no gap inside the burst waits for this thread to be
  // scheduled. Status and timestamp steps apply to the frames after them;
  // marks are reached once the write is done; a pause, a hang-up or a wait
  // for a flush ends one write and the next begins after it. A burst should
  // fit the terminal's buffer (a few kilobytes), or its rest waits for the
  // reader.
  void enqueueBurst(const std::vector<Step>& steps);
  // Blocks until every queued step has been written (or the time-out passed).
  bool waitIdle(std::chrono::milliseconds timeout);
  // Marks reached so far, in order.
  std::vector<std::string> marks() const;

  std::vector<std::uint8_t> received() const;
  std::vector<ReceivedChunk> receivedChunks() const;
  // Waits until the received bytes contain `needle`.
  bool waitReceived(const std::string& needle, std::chrono::milliseconds timeout) const;

  std::uint64_t framesWritten() const;

 private:
  // One queued entry: a single step, or a burst of them.
  struct Entry {
    std::vector<Step> steps;
    bool burst = false;
  };

  void run();
  // False when the source is stopping.
  bool runStep(const Step& step);
  bool runBurst(const std::vector<Step>& steps);
  void writeBytes(const std::uint8_t* data, std::size_t size);
  void drainInput();
  // The next frame of the stream, its timestamp counted on.
  Frame nextFrame(std::uint8_t sync, bool badCrc);
  // Sleeps until `deadline` while receiving, or until the port has been
  // flushed `flushes` times in all; false when stopping.
  bool waitUntil(std::chrono::steady_clock::time_point deadline,
                 std::optional<std::uint64_t> flushes = std::nullopt);
  std::chrono::microseconds period() const;

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Entry> steps_;
  bool busy_ = false;
  bool stop_ = false;
  bool streaming_;
  bool obeyCommands_ = false;
  bool stoppedByCommand_ = false;
  double rateHz_;
  std::uint32_t timestampStep_ = 0;
  FrameContent content_;
  std::vector<std::string> marks_;
  std::vector<ReceivedChunk> received_;
  std::uint64_t framesWritten_ = 0;
  std::uint64_t portFlushes_ = 0;
  std::chrono::steady_clock::time_point nextFrame_;
  std::thread worker_;
};

}  // namespace legacy_sim
