#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/control_state_base.hpp"

namespace ftbridge {

constexpr std::int32_t kDefaultAppSubmode = 9;
constexpr double kDefaultSampleFreq = 500.0;

// The settings record of ftbridge: the shared settings plus the sensor
// sub-mode, and a configure_sensor that asks the sample loop to rebuild the
// driver.
class ControlState : public ControlStateBase {
 public:
  std::atomic<std::int32_t> app_submode{kDefaultAppSubmode};

  ControlState() : ControlStateBase(kDefaultSampleFreq) {}

  // Stores the sub-mode and loop frequency for `frequency`, raises the
  // reconfiguration request and returns 0 once the sample loop has cleared
  // it, so with this call's setting in force. Overlapping calls are served
  // one after the other in the order they came; the main thread takes nothing
  // that a waiting call holds.
  int configure_sensor(double frequency);
};

struct SensorRate {
  std::int32_t appSubmode;
  double sampleFreq;
};

// The sub-mode and loop frequency for a requested frequency in Hz.
SensorRate choose_sensor_rate(double frequency);

}  // namespace ftbridge
