#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "newer_sensor_model.hpp"
#include "pty_port/exclusive_use_release.hpp"

namespace newer_sensor {

// Ways the frame stream can misbehave; zero means "never".
struct StreamMisbehaviour {
  std::size_t skipFirstBytes = 0;  // each RUN starts this many bytes into its first frame
  int badCrcEvery = 0;             // every n-th frame carries a wrong CRC
  int wrongSyncEvery = 0;          // every n-th frame starts with a wrong sync byte
  int garbageEvery = 0;            // after every n-th frame, `garbage` is sent
  std::string garbage;
  int burstSize = 1;               // frames sent together, one write per burst
  int dropByteEvery = 0;           // every n-th frame loses its middle byte
  int insertByteEvery = 0;         // every n-th frame gets a stray byte in its middle
  float wrenchNoise = 0.0f;        // every frame's wrench varies by up to this much
};

// When replies go out: `delay` after the command, the first `splitAt` bytes
// then and the rest `splitDelay` later (splitAt 0: whole). A sensor in RUN
// keeps streaming until the reply has gone out, so frames surround it; with
// `framesFirst`, a reply to a command that came while streaming waits, past
// its delay, until that many frames have gone out whole after the command,
// however the machine schedules the sensor.
struct ReplyTiming {
  std::chrono::microseconds delay{0};
  std::size_t splitAt = 0;
  std::chrono::microseconds splitDelay{0};
  std::uint64_t framesFirst = 0;
};

// A simulated newer-protocol sensor on the master side of a pseudo-terminal:
// the driver opens slavePath() like a USB serial port. Answers register
// commands through its NewerSensorModel and, while in RUN, streams frames of
// the model's app mode at the rate of its app sub-mode.
class PtyNewerSensor {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  PtyNewerSensor();
  ~PtyNewerSensor();

  PtyNewerSensor(const PtyNewerSensor&) = delete;
  PtyNewerSensor& operator=(const PtyNewerSensor&) = delete;

  const std::string& slavePath() const { return path; }
  NewerSensorModel& model() { return sensorModel; }

  void setStreamMisbehaviour(const StreamMisbehaviour& misbehaviour);
  void setReplyTiming(const ReplyTiming& timing);
  // Frame bytes sent so far that equal `value`.
  std::uint64_t frameBytesSentEqualTo(std::uint8_t value) const;
  // Timestamp of the next frame; later frames add the sample period.
  void setNextTimestamp(std::uint32_t timestamp);
  // Appends every command line received to this file (one per line).
  void recordTo(const std::string& file);
  // Writes raw bytes to the host now.
  void inject(const std::vector<std::uint8_t>& bytes);
  // Sends no frame for `span` from now on, by the sensor's own clock, then
  // streams on (a hiccup of the sensor or its cable; the state stays RUN).
  void pauseStream(std::chrono::milliseconds span);
  // Closes the sensor's side of the pseudo-terminal, as if unplugged.
  void vanish();
  bool vanished() const { return gone.load(); }

  // Timestamps of the frames sent whole and intact, in order.
  std::vector<std::uint32_t> goodTimestamps() const;
  std::uint64_t framesSent() const { return sentFrames.load(); }
  // Frames whose every byte reached the host (a full input buffer drops
  // the rest, as a serial line does).
  std::uint64_t framesWrittenWhole() const;
  // False once the sensor has seen its state leave RUN: every frame it sent
  // is then among goodTimestamps() or lost, and no more follow until RUN.
  bool streaming() const;

 private:
  void run();
  void handleInput();
  void stream(std::chrono::steady_clock::time_point now);
  void sendDueReplies(std::chrono::steady_clock::time_point now);
  std::size_t writeAll(const std::uint8_t* bytes, std::size_t size, bool mayDrop);
  void stopThread();

  NewerSensorModel sensorModel;
  int master = -1;
  int slave = -1;  // kept open so the pseudo-terminal lives while the host reopens it
  std::string path;
  std::unique_ptr<pty_port::ExclusiveUseRelease> exclusiveUse;
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> gone{false};
  std::atomic<std::uint64_t> sentFrames{0};

  mutable std::mutex mutex;  // guards the fields below and writes to master
  StreamMisbehaviour misbehaviour;
  std::uint32_t nextTimestamp = 1000;
  std::vector<std::uint32_t> intactTimestamps;
  std::ofstream record;
  std::size_t recordedCommands = 0;
  bool running = false;
  std::uint64_t frameIndex = 0;
  std::chrono::steady_clock::time_point nextFrameTime;
  std::chrono::steady_clock::time_point pausedUntil;
  WrenchNoise noise;
  std::uint64_t byteCounts[256] = {};
  ReplyTiming replyTiming;
  struct PendingReply {
    std::chrono::steady_clock::time_point due;
    std::string text;
    bool continues;  // another part of the same reply follows
    // Goes out only once this many frames have been written whole.
    std::uint64_t afterWholeFrames;
  };
  bool replyDue(const PendingReply& reply, std::chrono::steady_clock::time_point now) const;
  std::uint64_t wholeFrames = 0;
  std::vector<PendingReply> pendingReplies;
  // Streaming goes on until the pending replies are out.
  bool streamUntilReplied = false;
  // A line goes out whole: no frame between the parts of a reply.
  bool replyInProgress = false;
};

}  // namespace newer_sensor
