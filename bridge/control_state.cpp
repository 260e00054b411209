#include "bridge/control_state.hpp"

#include <chrono>
#include <thread>

namespace ftbridge {
namespace {

using namespace std::chrono_literals;

// How often a waiting call looks whether the sample loop has served it.
constexpr std::chrono::milliseconds kReconfigurePollInterval = 1ms;

}  // namespace

SensorRate choose_sensor_rate(double frequency) {
  // Written as comparisons that are false for a NaN, which falls to the default.
  if (frequency > 450) return {9, 500.0};
  if (frequency > 300) return {8, 400.0};
  if (frequency > 225) return {6, 250.0};
  if (frequency > 100) return {5, 200.0};
  return {kDefaultAppSubmode, kDefaultSampleFreq};
}

int ControlState::configure_sensor(double frequency) {
  const SensorRate rate = choose_sensor_rate(frequency);
  // One request at a time: the rebuild reads app_submode when it writes the
  // runtime copy and sample_freq at its end, so values stored by a second
  // call in between would leave the sensor at one rate and the loop at
  // another. Each call gets a rebuild of its own, in the order the calls came.
  const std::lock_guard<ArrivalOrderLock> turn(configure_order);
  app_submode.store(rate.appSubmode);
  sample_freq.store(rate.sampleFreq);
  // Sequentially consistent: whoever sees the request raised sees the values.
  configuring.store(1);
  while (configuring.load() != 0) {
    std::this_thread::sleep_for(kReconfigurePollInterval);
  }
  return 0;
}

}  // namespace ftbridge
