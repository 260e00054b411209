/*
 * Tests ControlState from the side of the sample loop, which helper threads play. The cases cover
 * the initial settings, the title suffix, how configure_sensor maps a requested rate to a submode
 * and loop frequency, and its handshake through the configuring flag. They also cover the cutoffs
 * enable_filter sets, how bias and output modes clear each other, and that vectors and the title
 * are read whole while a writer changes them.
 */
#include "bridge/control_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

namespace ftbridge {
namespace {

using namespace std::chrono_literals;

TEST(ControlStateTest, FreshRecordHasTheInitialSettings) {
  ControlState control;
  EXPECT_EQ(control.get_title(), "No title set (C++)");
  EXPECT_EQ(control.get_sample_freq(), 500.0);
  EXPECT_EQ(control.app_submode.load(), 9);
  EXPECT_EQ(control.filter_enabled.load(), 1);
  EXPECT_EQ(control.cutoff_frequency.load(), 50.0);
  EXPECT_FALSE(control.is_running());
  // ORing the four flags gives 0 only when every one of them starts cleared.
  EXPECT_EQ(control.bias_mode.load() | control.output_mode.load() | control.print_request.load() |
                control.configuring.load(),
            0);
}

TEST(ControlStateTest, TitleIsStoredWithoutItsSuffix) {
  ControlState control;
  control.set_title("Morvandel");
  // set_title appends " (C++)". An empty title falls back to the default text instead of " (C++)"
  // alone.
  EXPECT_EQ(control.get_title(), "Morvandel (C++)");
  control.set_title("");
  EXPECT_EQ(control.get_title(), "No title set (C++)");
}

// One requested rate, with the submode and loop frequency configure_sensor is expected to choose
// for it.
struct RateCase {
  double requested;
  std::int32_t submode;
  double loopFrequency;
};

class ConfigureSensorTest : public testing::TestWithParam<RateCase> {};

// Plays the sample loop: waits for the request, notes what it sees, clears it.
TEST_P(ConfigureSensorTest, StoresTheRateThenWaitsForTheLoop) {
  const RateCase& c = GetParam();
  ControlState control;
  // The submode starts at -1 rather than its default of 9, so a seen 9 shows that the call wrote
  // it.
  control.app_submode.store(-1);
  std::atomic<bool> returned{false};
  std::int32_t seenSubmode = 0;
  double seenFrequency = 0;
  // The loop waits for configuring to rise, records the settings, holds for 50 ms and only then
  // clears the flag. Because returned must still be false at that point, configure_sensor has to
  // block until configuring is back at 0.
  std::thread loop([&] {
    while (control.configuring.load() == 0) std::this_thread::sleep_for(1ms);
    seenSubmode = control.app_submode.load();
    seenFrequency = control.get_sample_freq();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "returned before the request was served";
    control.configuring.store(0);
  });
  EXPECT_EQ(control.configure_sensor(c.requested), 0);
  returned = true;
  loop.join();
  EXPECT_EQ(seenSubmode, c.submode);
  EXPECT_EQ(seenFrequency, c.loopFrequency);
  EXPECT_EQ(control.get_sample_freq(), c.loopFrequency);
}

// Above 450 gives submode 9 at 500 Hz, 450 gives 8 at 400, 300 and 250 give 6 at 250, and 225 and
// 101 give 5 at 200. A request of 100 or below, NaN or infinity falls back to 9 at 500 instead of
// the nearest rate.
INSTANTIATE_TEST_SUITE_P(
    Rates, ConfigureSensorTest,
    testing::Values(RateCase{451, 9, 500.0}, RateCase{450, 8, 400.0}, RateCase{300, 6, 250.0},
                    RateCase{250, 6, 250.0}, RateCase{225, 5, 200.0}, RateCase{101, 5, 200.0},
                    RateCase{100, 9, 500.0}, RateCase{0, 9, 500.0}, RateCase{-3, 9, 500.0},
                    RateCase{std::numeric_limits<double>::quiet_NaN(), 9, 500.0},
                    RateCase{std::numeric_limits<double>::infinity(), 9, 500.0}));

// Two requests with the setting each chooses.
struct OverlapCase {
  RateCase first;
  RateCase second;
};

// Names a case by its two requested rates in gtest output, e.g. "200 then 400".
void PrintTo(const OverlapCase& c, std::ostream* os) {
  *os << c.first.requested << " then " << c.second.requested;
}

// What the sample loop saw when it began and when it ended serving one request.
struct Served {
  std::int32_t submodeAtStart;
  double freqAtStart;
  std::int32_t submodeAtEnd;
  double freqAtEnd;
  // Whether each configure_sensor call had returned when this rebuild ended.
  bool firstReturned;
  bool secondReturned;
};

class OverlappingConfigureTest : public testing::TestWithParam<OverlapCase> {};

// Plays the sample loop, whose rebuild takes app_submode at its start and
// sample_freq at its end; the first rebuild lasts until the second call has
// been made.
TEST_P(OverlappingConfigureTest, EachCallGetsItsOwnServiceAndTheLaterWins) {
  const OverlapCase& c = GetParam();
  ControlState control;
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> secondReturned{false};
  // The second thread sets this just before its call, so the first rebuild lasts until the second
  // call is under way and the two calls overlap.
  std::atomic<bool> secondMade{false};
  std::vector<Served> served;
  std::thread loop([&] {
    while (!(firstReturned.load() && secondReturned.load())) {
      if (control.configuring.load() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      Served s{};
      s.submodeAtStart = control.app_submode.load();
      s.freqAtStart = control.get_sample_freq();
      // Only the first rebuild stalls, 50 ms beyond secondMade. A second call that wrote its
      // settings mid-rebuild would show up as a start/end mismatch.
      if (served.empty()) {
        while (!secondMade.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
      }
      s.submodeAtEnd = control.app_submode.load();
      s.freqAtEnd = control.get_sample_freq();
      s.firstReturned = firstReturned.load();
      s.secondReturned = secondReturned.load();
      served.push_back(s);
      // Clearing configuring ends this rebuild and releases the call waiting on it.
      control.configuring.store(0);
    }
  });
  std::thread first([&] {
    EXPECT_EQ(control.configure_sensor(c.first.requested), 0);
    firstReturned = true;
  });
  while (control.configuring.load() == 0) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    secondMade = true;
    EXPECT_EQ(control.configure_sensor(c.second.requested), 0);
    secondReturned = true;
  });
  first.join();
  second.join();
  loop.join();

  // Each call must raise and wait for its own request; returning when the first rebuild ends would
  // leave one entry.
  ASSERT_EQ(served.size(), 2u) << "one rebuild served both calls";
  const RateCase* settings[] = {&c.first, &c.second};
  for (std::size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "first rebuild" : "second rebuild");
    EXPECT_EQ(served[i].submodeAtStart, settings[i]->submode);
    EXPECT_EQ(served[i].submodeAtEnd, settings[i]->submode) << "changed during the rebuild";
    EXPECT_EQ(served[i].freqAtStart, settings[i]->loopFrequency);
    EXPECT_EQ(served[i].freqAtEnd, settings[i]->loopFrequency) << "changed during the rebuild";
  }
  // No call returned before the first rebuild ended, and the second had not returned before its
  // own rebuild ended.
  EXPECT_FALSE(served[0].firstReturned || served[0].secondReturned);
  EXPECT_FALSE(served[1].secondReturned);
  // The later call's setting is the one left in place.
  EXPECT_EQ(control.app_submode.load(), c.second.submode);
  EXPECT_EQ(control.get_sample_freq(), c.second.loopFrequency);
}

// Both orders are run, so passing cannot depend on which rate is the larger.
INSTANTIATE_TEST_SUITE_P(BothOrders, OverlappingConfigureTest,
                         testing::Values(OverlapCase{{200, 5, 200.0}, {400, 8, 400.0}},
                                         OverlapCase{{400, 8, 400.0}, {200, 5, 200.0}}));

struct FilterCase {
  bool enable;
  int type;
  double cutoff;
  int result;
};

class EnableFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(EnableFilterTest, StoresSwitchAndTypeAndSetsKnownCutoffs) {
  const FilterCase& c = GetParam();
  ControlState control;
  // The cutoff is preset to 33, so a type that sets no cutoff leaves 33 behind.
  control.cutoff_frequency.store(33.0);
  EXPECT_EQ(control.enable_filter(c.enable, c.type), c.result);
  EXPECT_EQ(control.filter_enabled.load(), c.enable ? 1 : 0);
  EXPECT_EQ(control.filter_type.load(), c.type);
  EXPECT_EQ(control.cutoff_frequency.load(), c.cutoff);
}

// Types 1 to 4 set cutoffs of 50, 40, 25 and 12.5 and return 0 even when disabling. Types 0, 5 and
// 7 return 1 and keep the cutoff, yet the switch and type are still stored.
INSTANTIATE_TEST_SUITE_P(Types, EnableFilterTest,
                         testing::Values(FilterCase{true, 1, 50.0, 0}, FilterCase{true, 2, 40.0, 0},
                                         FilterCase{false, 3, 25.0, 0},
                                         FilterCase{true, 4, 12.5, 0}, FilterCase{true, 5, 33.0, 1},
                                         FilterCase{false, 7, 33.0, 1},
                                         FilterCase{true, 0, 33.0, 1}));

// set_bias and set_output each clear the other's mode. set_output also raises print_request, which
// a later set_bias leaves raised.
TEST(ControlStateTest, OutputAfterBiasAndBiasAfterOutput) {
  ControlState control;
  EXPECT_EQ(control.set_bias({1, 2, 3, 4, 5, 6}), 0);
  EXPECT_EQ(control.bias_mode.load(), 1);
  EXPECT_EQ(control.output_mode.load(), 0);
  EXPECT_EQ(control.bias_values(), (Vector6{1, 2, 3, 4, 5, 6}));

  EXPECT_EQ(control.set_output({6, 5, 4, 3, 2, 1}), 0);
  EXPECT_EQ(control.bias_mode.load(), 0);
  EXPECT_EQ(control.output_mode.load(), 1);
  EXPECT_EQ(control.print_request.load(), 1);
  EXPECT_EQ(control.desired_output_values(), (Vector6{6, 5, 4, 3, 2, 1}));

  control.set_bias({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(control.bias_mode.load(), 1);
  EXPECT_EQ(control.output_mode.load(), 0);
  EXPECT_EQ(control.print_request.load(), 1) << "a print request not yet served stays";
}

// A reader never sees a vector mixed from two set_bias calls.
TEST(ControlStateTest, VectorsAreReadWhole) {
  ControlState control;
  control.set_bias({0, 0, 0, 0, 0, 0});
  std::atomic<bool> stop{false};
  // Each bias written has six equal components, so a torn read shows as unequal components. When n
  // is a multiple of 50 the title is set empty, which is stored as the default text.
  std::thread writer([&] {
    for (int n = 1; !stop.load(); ++n) {
      const double v = n;
      control.set_bias({v, v, v, v, v, v});
      control.set_title(std::string(static_cast<std::size_t>(n % 50), 'x'));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // mode_settings returns the bias with its mode in one read, so each of the 20000 checks sees
    // one consistent vector.
    const ModeSettings settings = control.mode_settings();
    ASSERT_TRUE(settings.biasMode);
    for (double component : settings.bias) ASSERT_EQ(component, settings.bias[0]);
    const std::string title = control.get_title();
    ASSERT_FALSE(title.empty());
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace ftbridge
