#pragma once

#include <atomic>
#include <mutex>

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
  // Stored by main before the frame loop starts; configure_sensor writes to it.
  std::atomic<int> serial_fd{-1};

  ControlState() : ControlStateBase(kUnmeasuredSampleFreq) {}

  // Writes "C", the filter line, "s", and 2 s later "#" and "R" to the
  // sensor port while `configuring` holds the frame loop off; returns 0.
  // Overlapping calls are served one after the other, so their bytes never
  // interleave on the port.
  int configure_sensor(double frequency);

 private:
  std::mutex configure_mutex;
};

// The filter length configure_sensor sends for a requested frequency in Hz.
int filter_length_for(double frequency, bool filterEnabled);

}  // namespace ftbridge_serial
