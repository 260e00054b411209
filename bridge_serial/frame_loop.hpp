#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

#include "bridge/rtde_client.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/legacy_frame.hpp"
#include "bridge_serial/legacy_sample_processor.hpp"

namespace ftbridge_serial {

// More than this without a sync byte since the search was last (re)started
// ends the service.
constexpr std::chrono::seconds kFrameHeaderTimeout{10};
// The CRC warning: an error ratio above this once more than kCrcWarningMinFrames
// frames have been counted.
constexpr double kCrcWarningRatio = 0.01;
constexpr std::uint32_t kCrcWarningMinFrames = 100;

// The legacy service's frame loop on the sensor port's descriptor: search for
// a sync byte followed by a frame with a valid checksum, then read frames back
// to back, one RTDE data package per good frame on the controller's socket.
class FrameLoop {
 public:
  // The steady clock's now, so that a step of the wall clock does not move
  // the time-out.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  FrameLoop(
      ControlState& control, std::uint8_t recipeId, std::ostream& out, int serialFd, int rtdeFd,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Returns only when the port stops delivering (no sync byte within the
  // time-out, no byte after a bad frame, or a port that hung up, at once),
  // with the exit status 1 for the service; the messages are on standard
  // error by then.
  int run();

 private:
  // True once synchronised; false when the port stopped delivering.
  bool search();
  // Returns when synchronisation is lost or the sensor is being configured.
  void synchronised();
  void restart_search_clock() { searchStart = clock(); }

  ControlState& control;
  std::uint8_t recipeId;
  std::ostream& out;
  int serialFd;
  int rtdeFd;
  Clock clock;
  LegacySampleProcessor processor;
  ftbridge::RtdePackageSender sender;
  CompactFrameBytes frame{};
  std::uint32_t crcErrors = 0;
  std::uint32_t framesCounted = 0;
  std::chrono::steady_clock::time_point searchStart{};
};

}  // namespace ftbridge_serial
