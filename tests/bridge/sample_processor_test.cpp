/*
 * Checks the sample path piece by piece and as a whole: the axis remap, the filter coefficient per
 * cutoff, the choice between bias and output mode, the loop-rate report and loop period, the
 * hand-off of published mode vectors, and SampleProcessor. Most tests build a ControlState, seed a
 * SampleProcessor with a starting offset and pass it remapped frames. Each call to process returns
 * the vector that would be sent and writes any requested print lines to the given stream, which is
 * an ostringstream here so the text can be compared. The processor keeps state between calls: its
 * offset estimate, its filter output, its smoothing coefficient and its latched offset.
 */
#include "bridge/sample_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "bridge/control_state.hpp"
#include "bridge/sample_math.hpp"

namespace ftbridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(SampleMathTest, RemapTurnsSensorAxesIntoRobotAxes) {
  // Forces and torques follow the same rule: the new x is the old y, the new y is the negated old
  // x, and z stays. So (1, 2, 3) becomes (2, -1, 3) and (4, 5, 6) becomes (5, -4, 6).
  EXPECT_EQ(remap_axes(1, 2, 3, 4, 5, 6), (Vector6{2, -1, 3, 5, -4, 6}));
}

struct AlphaCase {
  double cutoff;
  double alpha;
};

class FilterAlphaTest : public testing::TestWithParam<AlphaCase> {};

TEST_P(FilterAlphaTest, CoefficientForEachCutoff) {
  // The expected coefficients have six decimals, so a tolerance of 5e-7 allows only their
  // rounding. Across the four cases the coefficient falls as the cutoff falls.
  EXPECT_NEAR(filter_alpha(GetParam().cutoff), GetParam().alpha, 5e-7);
}

INSTANTIATE_TEST_SUITE_P(Cutoffs, FilterAlphaTest,
                         testing::Values(AlphaCase{50, 0.320301}, AlphaCase{40, 0.273779},
                                         AlphaCase{25, 0.190689}, AlphaCase{12.5, 0.105393}));

TEST(SampleMathTest, BiasModeWinsOverOutputMode) {
  ModeSettings settings;
  settings.biasMode = true;
  settings.outputMode = true;
  settings.bias = {1, 1, 1, 1, 1, 1};
  settings.desiredOutput = {9, 9, 9, 9, 9, 9};
  // With bias mode on, the value 5.0 at index 2 loses bias[2] = 1 and gives 4. The 9s of the
  // desired output play no part.
  EXPECT_EQ(mode_value(settings, Vector6{}, 5.0, 2), 4.0);
}

TEST(SampleProcessorTest, NoModeNoFilterSendsTheRemappedFrame) {
  ControlState control;
  // Turns the filter off, so with no mode set the frame passes through unchanged.
  control.enable_filter(false, 1);
  SampleProcessor processor(Vector6{});
  std::ostringstream out;
  EXPECT_EQ(processor.process(remap_axes(1, 2, 3, 4, 5, 6), control, out),
            (Vector6{2, -1, 3, 5, -4, 6}));
  // Nothing was requested, so nothing is printed.
  EXPECT_EQ(out.str(), "");
}

TEST(SampleProcessorTest, FilterStepFollowsTheDefaultCutoff) {
  ControlState control;
  SampleProcessor processor(Vector6{});
  std::ostringstream out;
  const Vector6 one{1, 1, 1, 1, 1, 1};
  // The filter starts at the zero seed, so the first step gives 0 + 0.320301 * (1 - 0).
  EXPECT_NEAR(processor.process(one, control, out)[0], 0.320301, 5e-7);
  // The second step gives 0.320301 + 0.320301 * (1 - 0.320301) = 0.538009. All six entries move
  // alike, so entry 5 matches entry 0.
  EXPECT_NEAR(processor.process(one, control, out)[5], 0.538009, 5e-7);
}

TEST(SampleProcessorTest, SeedStartsEstimateAndFilterAndAlphaIsShared) {
  ControlState control;
  const Vector6 seed{10, 10, 10, 10, 10, 10};
  SampleProcessor processor(seed);
  EXPECT_EQ(processor.offsetEstimate(), seed);
  EXPECT_EQ(processor.filteredOutput(), seed);
  // Before the first frame the smoothing coefficient is exactly 0.32, not the filter's
  // coefficient.
  EXPECT_EQ(processor.smoothing(), 0.32);
  std::ostringstream out;
  const Vector6 zero{};
  processor.process(zero, control, out);
  // The estimate used 0.32, the filter its own coefficient.
  EXPECT_DOUBLE_EQ(processor.offsetEstimate()[0], 10 - 0.32 * 10);
  EXPECT_NEAR(processor.filteredOutput()[0], 10 - 0.320301 * 10, 5e-6);
  // From now on the estimate averages with the filter's coefficient, also
  // once the filter is switched off.
  control.enable_filter(false, 1);
  const double before = processor.offsetEstimate()[0];
  processor.process(zero, control, out);
  EXPECT_DOUBLE_EQ(processor.offsetEstimate()[0], before - processor.smoothing() * before);
  EXPECT_NEAR(processor.smoothing(), 0.320301, 5e-7);
  // With the filter off, the filter output is the input frame itself.
  EXPECT_EQ(processor.filteredOutput(), zero);
}

TEST(SampleProcessorTest, SetOutputPrintsLatchesAndAppliesInTheSameIteration) {
  ControlState control;
  control.enable_filter(false, 1);
  const Vector6 seed{1, 2, 3, 4, 5, 6};
  SampleProcessor processor(seed);
  control.set_output({0.5, 0, 0, 0, 0, -0.5});
  std::ostringstream out;
  const Vector6 x{3, 2, 3, 4, 5, 6};
  // Each entry sent is x minus the latched offset plus the desired output. Entry 0 is 3 - 1 + 0.5
  // = 2.5 and entry 5 is 6 - 6 - 0.5 = -0.5.
  const Vector6 sent = processor.process(x, control, out);
  EXPECT_EQ(out.str(),
            "Set to desired output: 0.5 0 0 0 0 -0.5\n"
            "Offset: 1 2 3 4 5 6\n");
  // The latched offset is the estimate from before this frame's update, which here is still the
  // seed.
  EXPECT_EQ(processor.latchedOffset(), seed);
  EXPECT_EQ(sent, (Vector6{2.5, 0, 0, 0, 0, -0.5}));
  // Serving the request clears the print request.
  EXPECT_EQ(control.print_request.load(), 0);
  out.str("");
  processor.process(x, control, out);
  EXPECT_EQ(out.str(), "") << "the request is served once";
}

TEST(SampleProcessorTest, BiasModeSubtractsTheBias) {
  ControlState control;
  control.enable_filter(false, 1);
  SampleProcessor processor(Vector6{});
  control.set_bias({1, 1, 1, 1, 1, 1});
  std::ostringstream out;
  // 2 minus a bias of 1 gives 1 on every axis.
  EXPECT_EQ(processor.process(Vector6{2, 2, 2, 2, 2, 2}, control, out), (Vector6{1, 1, 1, 1, 1, 1}));
}

TEST(LoopRateReporterTest, ReportsAfterFiveSecondsAndSwitchesToFixedNotation) {
  const auto start = Clock::time_point(100s);
  LoopRateReporter reporter(start);
  std::ostringstream out;
  for (int i = 0; i < 2500; ++i) reporter.countIteration();
  // 2500 iterations after one nanosecond less than 5 s: no report yet.
  EXPECT_FALSE(reporter.report(start + 4999999999ns, out));
  // The report is due at exactly 5 s, and 2500 / 5 = 500.00 Hz. The report ends with an empty
  // line.
  EXPECT_TRUE(reporter.report(start + 5s, out));
  EXPECT_EQ(out.str(), "Loop rate: 500.00 Hz (2500 iterations in 5.00s)\n\n");
  out.str("");
  out << 0.5;
  // The report leaves the stream in fixed notation with two decimals.
  EXPECT_EQ(out.str(), "0.50") << "later numbers keep the report's format";
}

TEST(LoopRateReporterTest, RestartCountsFromZero) {
  const auto start = Clock::time_point(100s);
  LoopRateReporter reporter(start);
  std::ostringstream out;
  for (int i = 0; i < 300; ++i) reporter.countIteration();
  // The 300 iterations counted before the restart are dropped, and the 5 s window starts again at
  // 2 s.
  reporter.restart(start + 2s);
  for (int i = 0; i < 1251; ++i) reporter.countIteration();
  // Only 4 s have passed since the restart, so there is no report.
  EXPECT_FALSE(reporter.report(start + 6s, out));
  // 5.003 s have passed: 1251 / 5.003 = 250.04997, printed as 250.05, and the elapsed time rounds
  // to 5.00s.
  EXPECT_TRUE(reporter.report(start + 7003ms, out));
  EXPECT_EQ(out.str(), "Loop rate: 250.05 Hz (1251 iterations in 5.00s)\n\n");
}

TEST(LoopPeriodTest, WholeMicrosecondsFromTheTruncatedFrequency) {
  EXPECT_EQ(loop_period(500.0), 2000us);
  EXPECT_EQ(loop_period(400.0), 2500us);
  EXPECT_EQ(loop_period(250.0), 4000us);
  EXPECT_EQ(loop_period(200.0), 5000us);
  // 333.9 is truncated to 333, and 1e6 / 333 = 3003.003 gives 3003 µs, not the 2994 µs that 333.9
  // itself would give.
  EXPECT_EQ(loop_period(333.9), 3003us);
}

bool allFinite(const Vector6& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

struct BadSampleCase {
  const char* name;
  double value;
  bool filter;
};

class BadSampleTest : public testing::TestWithParam<BadSampleCase> {};

// A frame holding a value that is not finite is held over, and the frames
// after it give exactly what they would have given without it.
TEST_P(BadSampleTest, IsHeldOverAndLeavesNoTrace) {
  // Two processors get the same seed, the same control settings and the same frames. Only `a` also
  // gets the bad frame.
  const BadSampleCase& c = GetParam();
  ControlState withBad;
  ControlState without;
  for (ControlState* control : {&withBad, &without}) {
    control->enable_filter(c.filter, 1);
    // Output mode is on as well, so the held-over frame also runs through the latched-offset path.
    control->set_output({0.5, 0, 0, 0, 0, 0});
  }
  const Vector6 seed{1, 2, 3, 4, 5, 6};
  SampleProcessor a(seed);
  SampleProcessor b(seed);
  std::ostringstream out;
  const Vector6 sample{2, 3, 4, 5, 6, 7};
  const Vector6 first = a.process(sample, withBad, out);
  b.process(sample, without, out);
  // Signs are mixed, so infinity cases carry both +inf and -inf.
  const Vector6 bad{c.value, -c.value, c.value, c.value, -c.value, c.value};
  const Vector6 held = a.process(bad, withBad, out);
  // The bad frame gives back the previous frame's output.
  EXPECT_EQ(held, first);
  EXPECT_TRUE(allFinite(a.offsetEstimate()));
  for (int i = 0; i < 5; ++i) {
    // Every later frame must match exactly, which shows the bad frame left no trace in the
    // estimate, the filter or the latch.
    EXPECT_EQ(a.process(sample, withBad, out), b.process(sample, without, out)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadSampleTest,
    testing::Values(BadSampleCase{"NanFiltered", std::nan(""), true},
                    BadSampleCase{"NanUnfiltered", std::nan(""), false},
                    BadSampleCase{"InfinityFiltered", HUGE_VAL, true},
                    BadSampleCase{"InfinityUnfiltered", HUGE_VAL, false}),
    [](const testing::TestParamInfo<BadSampleCase>& info) { return std::string(info.param.name); });

TEST(SampleProcessorTest, SeedThatIsNotFiniteStartsAtZero) {
  ControlState control;
  control.enable_filter(false, 1);
  SampleProcessor processor(Vector6{std::nan(""), 1, 1, 1, 1, HUGE_VAL});
  // The NaN and infinity in the seed are replaced by 0.
  EXPECT_TRUE(allFinite(processor.offsetEstimate()));
  std::ostringstream out;
  const Vector6 still = processor.process(Vector6{std::nan(""), 1, 1, 1, 1, 1}, control, out);
  // Entry 0 of the frame is NaN and comes out as the 0 seed value. The finite entries pass
  // through.
  EXPECT_EQ(still, (Vector6{0, 1, 1, 1, 1, 1}));
}

// Desired outputs at the ends of the double range: the filter's step would
// overflow and restarts from the new value instead, within one iteration.
TEST(SampleProcessorTest, OverflowingFilterStepRestartsFromTheValue) {
  ControlState control;
  SampleProcessor processor(Vector6{});
  std::ostringstream out;
  const Vector6 zero{};
  control.set_output({1.7e308, 1.7e308, 1.7e308, 1.7e308, 1.7e308, 1.7e308});
  // Fifty steps from 0 toward 1.7e308 stay finite.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(allFinite(processor.process(zero, control, out)));
  control.set_output({-1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308});
  // From near +1.7e308 toward -1.7e308 the difference, about -3.4e308, goes beyond the double
  // range.
  const Vector6 after = processor.process(zero, control, out);
  EXPECT_TRUE(allFinite(after));
  // x87 arithmetic (the 32-bit default) takes the step in extended precision,
  // where it does not overflow: that finite step is kept instead.
  if (__FLT_EVAL_METHOD__ != 2) {
    EXPECT_EQ(after[0], -1.7e308);
  }
  control.set_output({0, 0, 0, 0, 0, 0});
  // Stepping back to 0 must leave both the output and the offset estimate finite.
  const Vector6 back = processor.process(zero, control, out);
  EXPECT_TRUE(allFinite(back));
  EXPECT_TRUE(allFinite(processor.offsetEstimate()));
}

// The loop's reader of the published vectors sees each publish whole and the
// newest one once the modes say it is there.
TEST(LatestValueTest, ReaderSeesTheNewestWholeValue) {
  LatestValue<ModeVectors> latest;
  // A value that was never published reads as default, all zeros.
  EXPECT_EQ(latest.read().bias, Vector6{});
  ModeVectors v;
  v.bias = {1, 1, 1, 1, 1, 1};
  latest.publish(v);
  v.bias = {2, 2, 2, 2, 2, 2};
  latest.publish(v);
  // Two publishes before a read: only the newer one is seen.
  EXPECT_EQ(latest.read().bias, (Vector6{2, 2, 2, 2, 2, 2}));
  // Reading does not consume the value; a second read gives it again.
  EXPECT_EQ(latest.read().bias, (Vector6{2, 2, 2, 2, 2, 2}));
  v.desiredOutput = {3, 3, 3, 3, 3, 3};
  latest.publish(v);
  EXPECT_EQ(latest.read().desiredOutput, (Vector6{3, 3, 3, 3, 3, 3}));
}

}  // namespace
}  // namespace ftbridge
