// The legacy control state: its sensor commands on a simulated port and the
// settings it shares with ftbridge.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_serial/control_state.hpp"
#include "bridge_serial/serial_port.hpp"
#include "legacy_frame_source.hpp"

namespace {

using ftbridge_serial::ControlState;
using ftbridge_serial::filter_length_for;
using std::chrono::steady_clock;

// One expected filter length for a rate and a filter state.
struct LengthCase {
  double frequency;
  bool filterEnabled;
  int length;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << "f=" << c.frequency << (c.filterEnabled ? " filter on" : " filter off");
}

class FilterLength : public testing::TestWithParam<LengthCase> {};

TEST_P(FilterLength, FollowsTheRequestedRate) {
  const LengthCase c = GetParam();
  EXPECT_EQ(filter_length_for(c.frequency, c.filterEnabled), c.length)
      << "f=" << c.frequency << " filter=" << c.filterEnabled;
}

// With the filter off, the cases expect 47500 / f truncated from 120 up (500 → 95, 200 → 237, 1000
// → 47) and 380 below 120, for negative rates and for NaN; with the filter on they expect 59 at
// any rate.
INSTANTIATE_TEST_SUITE_P(
    Rates, FilterLength,
    testing::Values(LengthCase{50.0, false, 380}, LengthCase{119.9, false, 380},
                    LengthCase{-5.0, false, 380}, LengthCase{120.0, false, 395},
                    LengthCase{200.0, false, 237}, LengthCase{250.0, false, 190},
                    LengthCase{500.0, false, 95}, LengthCase{1000.0, false, 47},
                    LengthCase{std::numeric_limits<double>::quiet_NaN(), false, 380},
                    LengthCase{50.0, true, 59}, LengthCase{500.0, true, 59},
                    LengthCase{1000.0, true, 59}),
    [](const testing::TestParamInfo<LengthCase>& info) {
      const LengthCase& c = info.param;
      // Test names use ten times the rate so that 119.9 becomes "1199" and stays apart from 120
      // ("1200"); negative rates become "minus5" and NaN becomes "nan".
      std::string name = std::isnan(c.frequency) ? std::string("nan")
                         : c.frequency < 0       ? "minus" + std::to_string(static_cast<int>(-c.frequency))
                                                 : std::to_string(static_cast<int>(c.frequency * 10));
      return name + (c.filterEnabled ? "_filter_on" : "_filter_off");
    });

// No rate has been measured yet (0), no port is stored (-1) and the cutoff starts at 50; in this
// class enable_filter answers 0, and type 2 sets the cutoff to 40.
TEST(LegacyControlState, StartsWithTheSharedDefaultsAndNoMeasuredRate) {
  ControlState control;
  EXPECT_EQ(control.get_title(), "No title set (C++)");
  EXPECT_EQ(control.get_sample_freq(), 0.0);
  EXPECT_EQ(control.serial_fd.load(), -1);
  EXPECT_EQ(control.filter_enabled.load(), 1);
  EXPECT_FALSE(control.is_running());
  EXPECT_EQ(control.cutoff_frequency.load(), 50.0);
  EXPECT_EQ(control.enable_filter(true, 2), 0);
  EXPECT_EQ(control.cutoff_frequency.load(), 40.0);
  control.set_sample_freq(500.0);
  EXPECT_EQ(control.get_sample_freq(), 500.0);
}

class ConfigureSensor : public testing::Test {
 protected:
  void SetUp() override {
    // Opens the simulated sensor's pseudo-terminal at the sensor's baud rate and stores it where
    // configure_sensor looks for the port.
    fd = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
    ASSERT_GE(fd, 0);
    control.serial_fd.store(fd);
  }
  void TearDown() override { close(fd); }

  legacy_sim::LegacyFrameSource sensor{500.0, false};
  ControlState control;
  int fd = -1;
};

TEST_F(ConfigureSensor, WritesTheCommandsWithTwoSecondsBeforeTheRestart) {
  // The filter is off, so 500 Hz gives length 95; the measured rate is set to 123 to show that
  // configure_sensor leaves it alone.
  control.enable_filter(false, 1);
  control.set_sample_freq(123.0);
  testing::internal::CaptureStdout();
  const auto start = steady_clock::now();
  // Watches from another thread, because configure_sensor blocks until it has sent everything;
  // configuring must already be 1 by the time "s" arrives.
  std::thread observer([&] {
    // The frame loop is held off while the commands go out.
    ASSERT_TRUE(sensor.waitReceived("s", std::chrono::seconds(10)));
    EXPECT_EQ(control.configuring.load(), 1);
  });
  EXPECT_EQ(control.configure_sensor(500.0), 0);
  const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
  observer.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "f,95,0,0,1\n");
  EXPECT_EQ(control.configuring.load(), 0);
  EXPECT_EQ(control.get_sample_freq(), 123.0) << "configure_sensor leaves the measured rate";
  // At least 1.9 s, for the two-second pause inside the call.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);

  ASSERT_TRUE(sensor.waitReceived("R", std::chrono::seconds(5)));
  const auto bytes = sensor.received();
  // The call sends "C", the filter line, "s", "#" and "R", in that order.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Cf,95,0,0,1\ns#R");
  // The pause lies between "s" and "#".
  const auto chunks = sensor.receivedChunks();
  // Each chunk carries its arrival time; the last chunk containing each letter gives its time.
  steady_clock::time_point sAt{}, hashAt{};
  for (const auto& chunk : chunks) {
    const std::string text(chunk.bytes.begin(), chunk.bytes.end());
    if (text.find('s') != std::string::npos) sAt = chunk.when;
    if (text.find('#') != std::string::npos) hashAt = chunk.when;
  }
  EXPECT_GE(std::chrono::duration<double>(hashAt - sAt).count(), 1.8);
}

TEST_F(ConfigureSensor, FilterOnSendsItsOwnLength) {
  testing::internal::CaptureStdout();
  // The fixture leaves the filter on, so the length is 59 whatever the rate.
  EXPECT_EQ(control.configure_sensor(1000.0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "f,59,0,0,1\n");
  ASSERT_TRUE(sensor.waitReceived("R", std::chrono::seconds(5)));
  const auto bytes = sensor.received();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Cf,59,0,0,1\ns#R");
}

// The commands configure_sensor sends for a rate with the filter off.
std::string commandsFor(int length) {
  // For example, commandsFor(95) gives "Cf,95,0,0,1\ns#R".
  return "Cf," + std::to_string(length) + ",0,0,1\ns#R";
}

struct OverlapCase {
  double first;
  int firstLength;
  double second;
  int secondLength;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.first << " then " << c.second; }

class OverlappingConfigure : public ConfigureSensor,
                             public testing::WithParamInterface<OverlapCase> {};

// The second call comes while the first waits between "s" and "#": its
// commands follow the first's whole, so its filter line is the last one sent.
TEST_P(OverlappingConfigure, LaterCallFollowsTheEarlierWhole) {
  const OverlapCase& c = GetParam();
  control.enable_filter(false, 1);
  control.set_sample_freq(500.0);
  testing::internal::CaptureStdout();
  std::thread earlier([&] { EXPECT_EQ(control.configure_sensor(c.first), 0); });
  const std::string firstCommands = commandsFor(c.firstLength);
  // Waits for the first call's commands without their last two bytes "#R", which means the first
  // call is inside its pause after "s".
  EXPECT_TRUE(sensor.waitReceived(firstCommands.substr(0, firstCommands.size() - 2),
                                  std::chrono::seconds(10)));
  // Made on the test thread while the earlier call is still waiting; it returns only after its own
  // commands have gone out.
  EXPECT_EQ(control.configure_sensor(c.second), 0);
  earlier.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "f," + std::to_string(c.firstLength) + ",0,0,1\nf," +
                std::to_string(c.secondLength) + ",0,0,1\n");
  // The second call's commands follow the first's whole, with no interleaving.
  const std::string expected = firstCommands + commandsFor(c.secondLength);
  ASSERT_TRUE(sensor.waitReceived(expected, std::chrono::seconds(5)));
  const auto bytes = sensor.received();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(control.configuring.load(), 0);
  EXPECT_EQ(control.get_sample_freq(), 500.0);
}

// For 400 Hz the length is 47500 / 400 = 118.75, truncated to 118; for 200 Hz it is 237.
INSTANTIATE_TEST_SUITE_P(BothOrders, OverlappingConfigure,
                         testing::Values(OverlapCase{200.0, 237, 400.0, 118},
                                         OverlapCase{400.0, 118, 200.0, 237}),
                         [](const testing::TestParamInfo<OverlapCase>& info) {
                           return std::to_string(static_cast<int>(info.param.first)) + "_then_" +
                                  std::to_string(static_cast<int>(info.param.second));
                         });

// Called before main has stored the port (during the RTDE set-up), the call
// waits for it and then sends its commands.
TEST_F(ConfigureSensor, CallBeforeThePortWaitsForItThenSendsItsCommands) {
  // No port yet, as before main has stored it.
  control.serial_fd.store(-1);
  control.enable_filter(false, 1);
  testing::internal::CaptureStdout();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(control.configure_sensor(500.0), 0);
    returned = true;
  });
  // After 300 ms the call must still be waiting, with nothing written to the sensor.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "answered with no port to command";
  EXPECT_TRUE(sensor.received().empty());
  // Storing the port lets the waiting call go on and send its commands.
  control.serial_fd.store(fd);
  caller.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "f,95,0,0,1\n");
  ASSERT_TRUE(sensor.waitReceived("R", std::chrono::seconds(5)));
  const auto bytes = sensor.received();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), commandsFor(95));
  EXPECT_EQ(control.configuring.load(), 0);
}

}  // namespace
