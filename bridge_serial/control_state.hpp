#pragma once

#include <atomic>

#include "bridge/control_state_base.hpp"

// The settings record of ftbridge-serial: the shared settings, the sensor
// port's descriptor, a sample frequency the frame loop measures, and a
// configure_sensor that commands the sensor over its port.
namespace ftbridge_serial {

// What get_sample_freq reports until the frame loop has measured a rate.
constexpr double kUnmeasuredSampleFreq = 0.0;

// Filter lengths the sensor is sent for a requested rate.
constexpr int kFilterLengthWithFilter = 59;
constexpr int kFilterLengthSlowest = 380;
constexpr double kFilterLengthSlowestBelowHz = 120.0;
constexpr double kFilterLengthScale = 47500.0;

class ControlState : public ftbridge::ControlStateBase {
 public:
  // Stored by main just before the frame loop starts; configure_sensor waits
  // for it, then writes to it.
  std::atomic<int> serial_fd{-1};

  ControlState() : ControlStateBase(kUnmeasuredSampleFreq) {}

  // Writes "C", the filter line, "s", and 2 s later "#" and "R" to the
  // sensor port while `configuring` holds the frame loop off; returns 0.
  // A call made before main has stored the port waits for it first.
  // Overlapping calls are served one after the other in the order they came,
  // so their bytes never interleave on the port and the last call's filter
  // line is the last one sent.
  int configure_sensor(double frequency);
};

// The filter length configure_sensor sends for a requested frequency in Hz.
int filter_length_for(double frequency, bool filterEnabled);

}  // namespace ftbridge_serial
