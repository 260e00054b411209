#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarvo/sensor_frame.hpp"

namespace newer_sensor {

enum class SensorState : std::uint32_t { Init = 0, Config = 1, Run = 2 };

// What the simulated sensor streams in each frame.
struct FrameContent {
  std::uint16_t status = 0;
  tarvo::Wrench wrench;
  float temperature = 25.0f;
  tarvo::Vector3 acceleration;
  tarvo::Vector3 angularRate;
};

// The register model and reply grammar of a newer-protocol sensor, apart
// from any transport: command lines in, reply text out. Thread-safe.
class NewerSensorModel {
 public:
  NewerSensorModel();

  // Bytes received from the host; every complete line is answered. Returns
  // the reply text to send (empty when there is nothing to send).
  std::string receive(const std::string& bytes);
  // One command line without its line feed; returns the reply text.
  std::string handleCommand(const std::string& line);

  // Every command line received, in order, without the line feed.
  std::vector<std::string> commands() const;
  void clearCommands();

  SensorState state() const;
  std::uint8_t appMode() const;
  std::uint8_t appSubmode() const;
  // The rate the sensor streams at, in Hz: its application sub-mode's,
  // unless set below.
  double rateHz() const;
  // A sensor that streams slower or faster than its sub-mode says (0: as
  // the sub-mode says).
  void setStreamRateHz(double hz);
  // A cable that fails while the sensor runs: frames sent more than `after`
  // after the sensor last entered RUN arrive with a corrupted CRC.
  void setCableFailsAfter(std::chrono::milliseconds after);
  void setCableIntact();
  // Whether a frame sent now arrives corrupted by the failing cable.
  bool cableCorruptsNow() const;
  // Frame size of the current application mode: 37 or 61 bytes.
  std::size_t frameSize() const;
  std::uint32_t registerValue(int id, int subId) const;
  void setRegister(int id, int subId, std::uint32_t value);
  void setText(int id, int subId, const std::string& text);

  void setFrameContent(const FrameContent& content);
  FrameContent frameContent() const;
  // One wire frame of the current application mode with this timestamp.
  std::vector<std::uint8_t> makeFrame(std::uint32_t timestamp) const;

  // Misbehaviour of the command channel.
  void setSilent(bool silent);                    // no reply at all
  void setLineEnding(const std::string& ending);  // "\n" normally, "\r\n" to misbehave
  void setForcedStatus(int status);               // every reply carries this code (0: normal)
  void setReplyPrefix(const std::string& prefix); // bytes sent before every reply
  void setEchoOverride(bool enabled, const std::string& value);  // write replies echo `value`

 private:
  std::string reply(const std::string& command, int status, const std::string& value) const;
  std::string handleLocked(const std::string& line);

  mutable std::mutex mutex;
  std::string pending;
  std::vector<std::string> received;
  std::map<std::pair<int, int>, std::uint32_t> registers;
  std::map<std::pair<int, int>, std::string> texts;
  FrameContent content;
  bool silent = false;
  std::string lineEnding = "\n";
  int forcedStatus = 0;
  std::string replyPrefix;
  bool echoOverride = false;
  std::string echoValue;
  double streamRateHz = 0.0;
  bool cableFails = false;
  std::chrono::milliseconds cableFailsAfter{0};
  std::chrono::steady_clock::time_point runSince{};
};

// A real sensor's wrench is never constant: every frame carries the set
// wrench plus uniform noise within +-amplitude, so frame bytes take every
// value, the sync bytes and the line feed included. Deterministic per seed.
class WrenchNoise {
 public:
  explicit WrenchNoise(float amplitude = 0.0f, std::uint32_t seed = 1) : amplitude(amplitude), generator(seed) {}
  float getAmplitude() const { return amplitude; }
  tarvo::Wrench apply(const tarvo::Wrench& wrench);

 private:
  float amplitude;
  std::minstd_rand generator;
};

// Damage a serial line does to a frame in flight: one byte lost or one
// stray byte inserted, both in the middle of the frame.
void dropMiddleByte(std::vector<std::uint8_t>& frame);
void insertMiddleByte(std::vector<std::uint8_t>& frame, std::uint8_t stray);

// The sensor's output rate per application sub-mode (0..31), in Hz.
double submodeRateHz(int submode);

// Wire-frame encoding, for the simulator and for tests that feed bytes.
std::vector<std::uint8_t> encodeCompactFrame(std::uint32_t timestamp, const FrameContent& content);
std::vector<std::uint8_t> encodeExtendedFrame(std::uint32_t timestamp, const FrameContent& content);

}  // namespace newer_sensor
