#pragma once

#include <chrono>
#include <ostream>

#include "bridge/control_state_base.hpp"
#include "bridge/sample_math.hpp"

namespace ftbridge {

// The ftbridge sample loop's arithmetic for one remapped wrench: print
// request, offset estimate over all six components, mode, then the filter.
class SampleProcessor {
 public:
  // The seeding frame: both running quantities start at its value.
  explicit SampleProcessor(const Vector6& seed);

  // One iteration; returns the value to send. The print-request lines go to
  // `out` in its current number format.
  const Vector6& process(const Vector6& x, ControlStateBase& control, std::ostream& out);

  const Vector6& offsetEstimate() const { return offset_estimate; }
  const Vector6& latchedOffset() const { return offset; }
  const Vector6& filteredOutput() const { return filtered_output; }
  double smoothing() const { return alpha; }

 private:
  Vector6 offset_estimate;
  Vector6 offset{};
  Vector6 filtered_output;
  double alpha = kInitialAlpha;
};

// The loop-rate report every 5 s. The first report switches `out` to fixed
// notation with two decimals for good.
class LoopRateReporter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoopRateReporter(Clock::time_point start) : lastReport(start) {}

  void restart(Clock::time_point now) {
    lastReport = now;
    iterations = 0;
  }
  void countIteration() { ++iterations; }
  // Writes the report when at least 5 s have passed since the last one.
  bool report(Clock::time_point now, std::ostream& out);

 private:
  Clock::time_point lastReport;
  long iterations = 0;
};

// The pacing period, in whole microseconds from the frequency truncated to
// whole hertz. The loop frequencies a reconfiguration sets (500, 400, 250 and
// 200 Hz) all divide a second exactly, so for them nothing is lost and the
// mean rate is the configured one; the truncation only shows for a frequency
// none of them is (333.9 Hz gives 3003 us).
std::chrono::microseconds loop_period(double sampleFreq);

}  // namespace ftbridge
