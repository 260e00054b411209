#pragma once

#include <cstdint>
#include <ostream>

#include "bridge/control_state_base.hpp"
#include "bridge/sample_math.hpp"
#include "bridge_serial/legacy_frame.hpp"

namespace ftbridge_serial {

// The legacy service's per-frame arithmetic: measured sample frequency,
// status report, remap, print request, then per component mode value, offset
// estimate, filter coefficient and filter, in that order.
class LegacySampleProcessor {
 public:
  // `out` takes the standard-output lines (the log file in the service).
  LegacySampleProcessor(ftbridge::ControlStateBase& control, std::ostream& out);

  // The frame that gave synchronisation: seeds the offset estimate only.
  void seed(const std::uint8_t* frame);

  // A good frame; returns the values to send.
  const ftbridge::Vector6& process(const std::uint8_t* frame);

  const ftbridge::Vector6& offset_estimate() const { return offsetEstimate; }
  const ftbridge::Vector6& offset() const { return latchedOffset; }
  const ftbridge::Vector6& filtered_output() const { return filteredOutput; }
  double alpha() const { return smoothing; }

 private:
  ftbridge::ControlStateBase& control;
  std::ostream& out;
  ftbridge::Vector6 offsetEstimate{};
  ftbridge::Vector6 latchedOffset{};
  ftbridge::Vector6 filteredOutput{};
  double smoothing = ftbridge::kInitialAlpha;
  bool havePrevious = false;
  std::uint32_t previousTimestamp = 0;
};

}  // namespace ftbridge_serial
