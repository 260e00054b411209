#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <iosfwd>

// The per-sample arithmetic both services apply: axis remap, the running
// offset estimate, the bias and desired-output modes and the low-pass filter.
// Each service composes these in its own order.
namespace ftbridge {

// Force x, y, z, torque x, y, z.
using Vector6 = std::array<double, 6>;

constexpr double kTwoPi = 6.283185307179586;
// The sample period the filter coefficient is designed for.
constexpr std::chrono::duration<double> kFilterSamplePeriod{0.0015};
constexpr double kInitialAlpha = 0.32;

// Sensor axes to robot axes: x' = y, y' = -x, z' = z, for forces and torques.
Vector6 remap_axes(float fx, float fy, float fz, float tx, float ty, float tz);

// Smoothing coefficient of the low-pass filter for a cut-off in Hz.
double filter_alpha(double cutoffFrequency);

// The running quantities (offset estimate, filter output) never hold a value
// that is not finite, so one bad sample or one overflow cannot poison them for
// good, and nothing sent is ever a NaN or an infinity:
// - a sample that is not finite leaves the average as it was, so the last
//   value is held until the samples are sane again;
// - a step whose arithmetic overflows (huge settings of opposite signs)
//   restarts the average from the sample itself.
inline void guarded_update(double& average, double sample, double alpha) {
  if (!std::isfinite(sample)) return;
  const double next = average + alpha * (sample - average);
  average = std::isfinite(next) ? next : sample;
}

// The unfiltered path's counterpart: takes the sample unless it is not finite.
inline void guarded_assign(double& value, double sample) {
  if (std::isfinite(sample)) value = sample;
}

// A seed for a running quantity: what is not finite starts at `fallback`.
inline double finite_or(double value, double fallback) {
  return std::isfinite(value) ? value : fallback;
}

// What the modes and the print request need, taken from the control state.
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

// The print request's two lines, each written whole on `out` in its current
// number format: "Set to desired output: " and the six desired values, then
// "Offset: " and the six values of the offset estimate, separated by blanks.
void write_print_request_lines(std::ostream& out, const Vector6& desired,
                               const Vector6& offsetEstimate);

}  // namespace ftbridge
