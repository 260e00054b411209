// The legacy per-frame arithmetic: frames in, values to send and log lines out.

#include <cmath>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_serial/control_state.hpp"
#include "bridge_serial/legacy_sample_processor.hpp"
#include "legacy_frame_source.hpp"

namespace {

using ftbridge::Vector6;
using ftbridge_serial::ControlState;
using ftbridge_serial::LegacySampleProcessor;
using legacy_sim::FrameContent;
using legacy_sim::makeFrame;

FrameContent content(std::array<float, 6> wrench, std::uint32_t timestamp = 0,
                     std::uint16_t status = 0) {
  FrameContent c;
  c.wrench = wrench;
  c.timestamp = timestamp;
  c.status = status;
  return c;
}

void expectNear(const Vector6& actual, const Vector6& expected, double tolerance = 1e-9) {
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
  }
}

class LegacyProcessor : public testing::Test {
 protected:
  const Vector6& process(const FrameContent& c) { return processor.process(makeFrame(c).data()); }

  ControlState control;
  std::ostringstream out;
  LegacySampleProcessor processor{control, out};
};

TEST_F(LegacyProcessor, RemapsAxesWithoutModeOrFilter) {
  control.filter_enabled.store(0);
  expectNear(process(content({1, 2, 3, 4, 5, 6})), {2, -1, 3, 5, -4, 6});
  EXPECT_EQ(out.str(), "");
}

TEST_F(LegacyProcessor, FilterStartsFromZeroNotFromTheSeed) {
  const auto f = content({1, 2, 3, 4, 5, 6});
  processor.seed(makeFrame(f).data());
  expectNear(processor.offset_estimate(), {2, -1, 3, 5, -4, 6});
  const Vector6 sent = process(f);
  const double alpha = 0.0015 / (1.0 / (50.0 * 6.283185307179586) + 0.0015);
  EXPECT_NEAR(alpha, 0.320301, 1e-6);
  expectNear(sent, {2 * alpha, -1 * alpha, 3 * alpha, 5 * alpha, -4 * alpha, 6 * alpha});
  // The estimate already held this frame, so it does not move.
  expectNear(processor.offset_estimate(), {2, -1, 3, 5, -4, 6});
}

TEST_F(LegacyProcessor, NewCoefficientReachesComponentZeroOnlyFromTheNextFrame) {
  // From a zero estimate: component 0 still averages with 0.32, the others
  // with the filter's coefficient computed for component 0.
  const double alpha = ftbridge::filter_alpha(50.0);
  process(content({-1, 1, 1, 1, -1, 1}));  // x = (1, 1, 1, -1, 1, 1)
  const Vector6& estimate = processor.offset_estimate();
  EXPECT_NEAR(estimate[0], 0.32, 1e-12);
  for (int i = 1; i < 6; ++i) {
    EXPECT_NEAR(std::fabs(estimate[i]), alpha, 1e-12) << i;
  }
  EXPECT_NEAR(processor.alpha(), alpha, 1e-15);
}

TEST_F(LegacyProcessor, FilterSwitchedOffKeepsTheCoefficient) {
  control.enable_filter(true, 4);
  process(content({0, 1, 0, 0, 0, 0}));
  control.enable_filter(false, 4);
  const Vector6 sent = process(content({0, 2, 0, 0, 0, 0}));
  EXPECT_NEAR(sent[0], 2.0, 1e-12);
  EXPECT_NEAR(processor.alpha(), 0.105393, 1e-6);
}

TEST_F(LegacyProcessor, BiasModeWinsOverOutputMode) {
  control.filter_enabled.store(0);
  control.set_output({100, 100, 100, 100, 100, 100});
  control.set_bias({1, 1, 1, 1, 1, 1});
  control.output_mode.store(1);
  out.str("");
  expectNear(process(content({1, 2, 3, 4, 5, 6})), {1, -2, 2, 4, -5, 5});
}

TEST_F(LegacyProcessor, PrintRequestLatchesTheEstimateBeforeItsUpdate) {
  control.filter_enabled.store(0);
  processor.seed(makeFrame(content({1, 10, 3, 4, 5, 6})).data());  // x = (10, -1, 3, 5, -4, 6)
  control.set_output({1, 2, 3, 4, 5, 6});
  const Vector6 sent = process(content({1, 20, 3, 4, 5, 6}));  // x = (20, -1, 3, 5, -4, 6)
  EXPECT_EQ(out.str(), "Set to desired output: 1 2 3 4 5 6\nOffset: 10 -1 3 5 -4 6\n");
  EXPECT_EQ(control.print_request.load(), 0);
  expectNear(processor.offset(), {10, -1, 3, 5, -4, 6});
  expectNear(sent, {20 - 10 + 1, 2, 3, 4, 5, 6});
}

TEST_F(LegacyProcessor, NonZeroStatusIsLoggedAndTheFrameStillCounts) {
  control.filter_enabled.store(0);
  expectNear(process(content({1, 2, 3, 4, 5, 6}, 0, 4)), {2, -1, 3, 5, -4, 6});
  EXPECT_EQ(out.str(), "Error: 4\n");
}

struct RateCase {
  const char* name;
  std::vector<std::uint32_t> timestamps;
  double expected;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class MeasuredRate : public LegacyProcessor, public testing::WithParamInterface<RateCase> {};

TEST_P(MeasuredRate, ComesFromConsecutiveTimestamps) {
  for (std::uint32_t t : GetParam().timestamps) process(content({}, t));
  EXPECT_DOUBLE_EQ(control.get_sample_freq(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Timestamps, MeasuredRate,
    testing::Values(RateCase{"first_frame_measures_nothing", {123456}, 0.0},
                    RateCase{"one_ms_apart", {1000, 2000, 3000}, 1000.0},
                    RateCase{"two_ms_apart", {5000, 7000}, 500.0},
                    RateCase{"equal_leaves_it", {1000, 3000, 3000}, 500.0},
                    RateCase{"wrap_leaves_it", {0xFFFFF000u, 0xFFFFF3E8u, 0x00000010u}, 1000.0},
                    RateCase{"after_wrap_measures_again", {0xFFFFFFF0u, 0x10u, 0x7E0u}, 500.0}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

bool allFinite(const Vector6& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A CRC-valid frame holding a NaN or an infinity: held over, and the frames
// after it give exactly what they would have given without it.
TEST(LegacyBadFrame, IsHeldOverAndLeavesNoTrace) {
  for (bool filter : {true, false}) {
    for (float bad : {std::nanf(""), HUGE_VALF, -HUGE_VALF}) {
      ControlState withBad;
      ControlState without;
      std::ostringstream out;
      LegacySampleProcessor a{withBad, out};
      LegacySampleProcessor b{without, out};
      for (ControlState* control : {&withBad, &without}) control->filter_enabled.store(filter);
      const auto good = makeFrame(content({1, 2, 3, 4, 5, 6}));
      a.seed(good.data());
      b.seed(good.data());
      const Vector6 first = a.process(good.data());
      b.process(good.data());
      const auto badFrame = makeFrame(content({bad, -bad, bad, bad, bad, -bad}));
      const Vector6 held = a.process(badFrame.data());
      EXPECT_EQ(held, first);
      EXPECT_TRUE(allFinite(a.offset_estimate()));
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.process(good.data()), b.process(good.data())) << filter << " " << bad;
      }
    }
  }
}

TEST(LegacyBadFrame, SyncOnAFrameThatIsNotFiniteKeepsTheEstimateFinite) {
  ControlState control;
  std::ostringstream out;
  LegacySampleProcessor processor{control, out};
  processor.seed(makeFrame(content({std::nanf(""), 1, 1, 1, 1, 1})).data());
  EXPECT_TRUE(allFinite(processor.offset_estimate()));
  EXPECT_EQ(processor.offset_estimate()[1], 0.0);
  EXPECT_EQ(processor.offset_estimate()[0], 1.0);
}

TEST(LegacyBadFrame, OverflowingFilterStepRestartsFromTheValue) {
  ControlState control;
  std::ostringstream out;
  LegacySampleProcessor processor{control, out};
  const auto zero = makeFrame(content({0, 0, 0, 0, 0, 0}));
  control.set_output({1.7e308, 1.7e308, 1.7e308, 1.7e308, 1.7e308, 1.7e308});
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(allFinite(processor.process(zero.data())));
  control.set_output({-1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308});
  const Vector6 after = processor.process(zero.data());
  EXPECT_TRUE(allFinite(after));
  // x87 arithmetic (the 32-bit default) takes the step in extended precision,
  // where it does not overflow: that finite step is kept instead.
  if (__FLT_EVAL_METHOD__ != 2) {
    EXPECT_EQ(after[0], -1.7e308);
  }
}

}  // namespace
