#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "newer_sensor/newer_sensor_model.hpp"
#include "pty_port/exclusive_use_release.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo_sim {

// A first-generation force-torque sensor behind a pseudo-terminal. The handler
// under test opens devicePath(); the simulator answers the text commands on
// the master side and, in RUN, streams 37-byte compact frames. Every setter may
// be called while the simulator runs.
class Gen0SensorSimulator {
 public:
  Gen0SensorSimulator();
  ~Gen0SensorSimulator();

  Gen0SensorSimulator(const Gen0SensorSimulator&) = delete;
  Gen0SensorSimulator& operator=(const Gen0SensorSimulator&) = delete;

  // The slave side of the pseudo-terminal, e.g. /dev/pts/7.
  std::string devicePath() const { return path; }

  // Every command line received so far, without its line feed, in order.
  std::vector<std::string> receivedCommands() const;
  // Bytes the handler wrote that did not (yet) end in a line feed.
  std::string pendingInput() const;

  // Text sent before "r,0,p,0" in answer to "p?".
  void setParameterReply(const std::string& reply);
  // A parameter line "p,0,..." from the fields after "p,0", ended by "\r\n".
  static std::string parameterLine(const std::vector<std::string>& fieldsAfterP0);

  // No answer at all (acknowledgements and parameter reply).
  void setSilent(bool silent);
  // No acknowledgement for the commands beginning with these letters.
  void setUnacknowledged(const std::set<char>& letters);
  // Acknowledgements written in two parts, 50 ms apart, split inside the text.
  void setSplitAcknowledgements(bool split);
  // Acknowledgements embedded in other text on the same line.
  void setEmbeddedAcknowledgements(bool embedded);

  // TK7V rate rule: frames at the table rate of the sinc length, not 51200 / sinc length.
  void setTk7v(bool tk7v);
  // The wrench carried by every frame from now on.
  void setWrench(const tarvo::Wrench& wrench);
  // A sensor that streams at this rate whatever its sinc length (0: as the
  // sinc length says).
  void setStreamRateHz(double hz);
  // A cable that fails while the sensor runs: frames sent more than `after`
  // after the last "R" arrive with a corrupted CRC.
  void setCableFailsAfter(std::chrono::milliseconds after);
  void setCableIntact();
  // Frames streamed in RUN; false keeps the sensor silent on the data path.
  void setStreamingEnabled(bool enabled);
  // Write `count` stray bytes before the first frame of each RUN period.
  void setLeadingGarbage(std::size_t count);
  // Like a real sensor: every frame's wrench varies by up to `amplitude`
  // (so frames hold sync-valued bytes and line feeds), at this temperature.
  void setWrenchNoise(float amplitude);
  void setTemperature(float degrees);
  // Every n-th frame loses its middle byte / gains a sync-valued byte in
  // its middle (0: never).
  void setByteLoss(int every);
  void setByteInsertion(int every);

  // Closes the sensor's side of the pseudo-terminal, as if unplugged.
  void vanish();

  bool inRunState() const { return running.load(); }
  std::uint16_t sincLength() const;
  std::uint64_t framesSent() const { return sentFrames.load(); }
  // The frame rate the sensor streams at for its current sinc length.
  double frameRateHz() const;
  // The output speed the host set on the line (a B... constant).
  unsigned long terminalSpeed() const;

 private:
  void run();
  void stopThread();
  void handleInput();
  void handleCommand(const std::string& command);
  void answer(char letter, const std::string& before);
  void writeText(const std::string& text);
  void streamDueFrames(std::chrono::steady_clock::time_point now);
  double frameRateHzLocked() const;

  int master = -1;
  int slave = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::string path;
  std::unique_ptr<pty_port::ExclusiveUseRelease> exclusiveUse;

  mutable std::mutex mutex;
  std::vector<std::string> commands;
  std::string input;
  std::string parameterReply;
  bool silent = false;
  std::set<char> unacknowledged;
  bool splitAcknowledgements = false;
  bool embeddedAcknowledgements = false;
  bool tk7v = false;
  bool streamingEnabled = true;
  std::size_t leadingGarbage = 0;
  tarvo::Wrench wrench;
  float temperature = 25.0f;
  int byteLossEvery = 0;
  int byteInsertionEvery = 0;
  std::uint64_t frameIndex = 0;
  newer_sensor::WrenchNoise noise;
  std::uint16_t sinc = 256;
  double streamRateHz = 0.0;
  bool cableFails = false;
  std::chrono::milliseconds cableFailsAfter{0};
  std::chrono::steady_clock::time_point runSince{};

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> sentFrames{0};
  std::chrono::steady_clock::time_point nextFrameDue{};
  std::uint32_t timestampUs = 0;

  std::atomic<bool> stopRequested{false};
  std::thread thread;
};

}  // namespace tarvo_sim
