#pragma once

#include <array>

// The per-sample arithmetic both services apply: axis remap, the running
// offset estimate, the bias and desired-output modes and the low-pass filter.
// Each service composes these in its own order.
namespace ftbridge {

// Force x, y, z, torque x, y, z.
using Vector6 = std::array<double, 6>;

constexpr double kTwoPi = 6.283185307179586;
// Sample period the filter coefficient is designed for, in seconds.
constexpr double kFilterSamplePeriod = 0.0015;
constexpr double kInitialAlpha = 0.32;

// Sensor axes to robot axes: x' = y, y' = -x, z' = z, for forces and torques.
Vector6 remap_axes(float fx, float fy, float fz, float tx, float ty, float tz);

// Smoothing coefficient of the low-pass filter for a cut-off in Hz.
double filter_alpha(double cutoffFrequency);

// One step of an exponential average: average += alpha * (sample - average).
inline void exponential_update(double& average, double sample, double alpha) {
  average += alpha * (sample - average);
}

// What the modes need, taken from the control state.
struct ModeSettings {
  bool biasMode = false;
  bool outputMode = false;
  Vector6 bias{};
  Vector6 desiredOutput{};
};

// Component i of the mode value: x - bias in bias mode (which wins), else
// x - offset + desired output in output mode, else x.
inline double mode_value(const ModeSettings& settings, const Vector6& offset, double x, int i) {
  if (settings.biasMode) {
    return x - settings.bias[i];
  }
  if (settings.outputMode) {
    return x - offset[i] + settings.desiredOutput[i];
  }
  return x;
}

}  // namespace ftbridge
