/*
 * Runs the full driver lifecycle against the simulated binary sensor, once per application mode (0
 * and 2). The fixture gives the sensor fixed frame content, writes a config with a 400 Hz submode
 * and a non-zero wrench offset, and holds the sensor alive for the whole test. The first test goes
 * through configure, tare, activate, stream and buffer reads, a live content change, deactivate
 * and shutdown. It then checks the log lines in order, the exact command list the sensor received,
 * and the returned frames. The second test makes the sensor vanish while active and expects a
 * fatal error, the ERROR_PROCESSING state, and a clean shutdown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "newer_sensor/pty_newer_sensor.hpp"
#include "protocol_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "tarvo_version.hpp"

namespace protocol_test {
namespace {

using namespace std::chrono_literals;
using tarvo::DriverState;

// The tare is expected to measure exactly this wrench, so every frame read after tare has a zero
// wrench.
const tarvo::Wrench SENSOR_WRENCH{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
const tarvo::Vector3 SENSOR_ACCELERATION{0.5f, -0.25f, 9.75f};
const tarvo::Vector3 SENSOR_ANGULAR_RATE{0.125f, -1.5f, 2.0f};

class TarvoBinaryDriverTest : public ::testing::TestWithParam<int> {
 protected:
  TarvoBinaryDriverTest() {
    newer_sensor::FrameContent content;
    content.status = 0x0010;
    content.wrench = SENSOR_WRENCH;
    content.temperature = 31.5f;
    content.acceleration = SENSOR_ACCELERATION;
    content.angularRate = SENSOR_ANGULAR_RATE;
    sensor.model().setFrameContent(content);
    values.comPort = sensor.slavePath();
    // GetParam is usable in the constructor of a TestWithParam fixture; the mode written here
    // reappears as the "wh,3,1," command.
    values.appMode = GetParam();
    values.appSubmode = 8;  // 400 Hz
    values.wrenchOffset = tarvo::Wrench{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, -1.25f};
    // Zero temperature coefficients give six zero "wh,5" writes and leave frame wrenches
    // uncompensated.
    values.temperatureCoefficients = tarvo::Wrench{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    configPath = directory.file("tarvo_binary.json");
    writeConfigFile(configPath, values);
  }

  // Modes 2 and above carry acceleration and angular rate, so those fields are expected non-zero
  // only then.
  bool extended() const { return GetParam() >= 2; }

  ScratchDirectory directory;
  newer_sensor::PtyNewerSensor sensor;
  NewerConfig values;
  std::string configPath;
};

// Linear search for the timestamp among those the sensor actually sent.
bool isSensorFrame(const std::vector<std::uint32_t>& sent, std::uint32_t timestamp) {
  return std::find(sent.begin(), sent.end(), timestamp) != sent.end();
}

TEST_P(TarvoBinaryDriverTest, RunsTheWholeLifecycleAgainstTheSensor) {
  // Capture starts before construction so the version line is recorded.
  testing::internal::CaptureStdout();
  std::vector<tarvo::SensorFrame> streamed;
  tarvo::SensorFrame buffered;
  tarvo::SensorFrame afterChange;
  DriverState activeState = DriverState::INITIAL;
  std::int64_t samplePeriod = 0;
  {
    tarvo::TarvoDriver driver(configPath);
    EXPECT_TRUE(driver.configure());
    samplePeriod = driver.getSamplePeriod();
    EXPECT_TRUE(driver.tare());
    EXPECT_TRUE(driver.activate());
    activeState = driver.getState();
    for (int i = 0; i < 20; ++i) {
      streamed.push_back(driver.readFrameFromStream());
    }
    // Until a frame newer than the streamed ones has arrived; a read before
    // that finds the last streamed frame or none.
    eventually([&] {
      buffered = driver.readFrameFromBuffer();
      return buffered.timestamp > streamed.back().timestamp;
    });

    // Only the wrench changes; after subtracting the tare offset of 1..6, the new 11..16 should
    // read 10 on every axis.
    newer_sensor::FrameContent changed = sensor.model().frameContent();
    changed.wrench = tarvo::Wrench{11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f};
    sensor.model().setFrameContent(changed);
    eventually([&] {
      afterChange = driver.readFrameFromBuffer();
      // A non-zero fx can only come from a frame sent after the change, since earlier frames read
      // zero.
      return afterChange.wrench.fx != 0.0f;
    });
    EXPECT_TRUE(driver.deactivate());
    EXPECT_TRUE(driver.shutdown());
    EXPECT_EQ(driver.getState(), DriverState::FINALIZED);
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());

  EXPECT_EQ(activeState, DriverState::ACTIVE);
  // 400 Hz gives 1,000,000 / 400 = 2500 microseconds per sample.
  EXPECT_EQ(samplePeriod, 2500);
  // Deactivation must leave the simulated sensor back in its CONFIG state.
  EXPECT_EQ(sensor.model().state(), newer_sensor::SensorState::Config);

  // Construction, configuration, tare, activation, deactivation, shutdown.
  const std::string path = sensor.slavePath();
  EXPECT_TRUE(containsInOrder(lines, {
      info(std::string("TarvoDriver version: V") + tarvo::VERSION_TEXT),
      info("Configuration file has been parsed successfully"),
      info(extended() ? "Forces, torques, accelerations and angular rates will be measured"
                      : "Only forces and torques will be measured"),
      info("Communication configured successfully"),
      info("Communication with the sensor opened successfully"),
      info("Transitioning sensor to CONFIG state ..."),
      info("Sensor in CONFIG state"),
      info("Sensor model TarvoSim-A (SIM00042) with firmware version 2.4.1"),
      driver("TarvoDriver in UNCONFIGURED state"),
      driver("TarvoDriver in CONFIGURING state"),
      info("Sensor expected to stream data at 400.00 Hz"),
      info("Sensor operation configured succesfully"),
      driver("TarvoDriver in INACTIVE state"),
      info("Taring the sensor ..."),
      warn("This communication interface does not support hardware tare, a software tare will be "
           "performed instead"),
      info("Transitioning sensor to RUN state ..."),
      info("Streaming data ..."),
      info("Data streaming has been stopped"),
      info("Software wrench offset: force [1.000000, 2.000000, 3.000000], torque [4.000000, "
           "5.000000, 6.000000]"),
      info("Transitioning sensor to CONFIG state ..."),
      info("Taring completed"),
      driver("TarvoDriver in ACTIVATING state"),
      info("Transitioning sensor to RUN state ..."),
      info("Streaming data ..."),
      driver("Sensor driver activated successfully"),
      info("Checking thread started"),
      driver("TarvoDriver in ACTIVE state"),
      driver("TarvoDriver in DEACTIVATING state"),
      info("Checking thread stopped"),
      info("Data streaming has been stopped"),
      info("Transitioning sensor to CONFIG state ..."),
      info("Sensor in CONFIG state"),
      driver("TarvoDriver in INACTIVE state"),
      driver("TarvoDriver in SHUTTING_DOWN state"),
      driver("TarvoDriver in FINALIZED state"),
      info("Driver class destroyed"),
  })) << joined(lines);
  // No error-level line may appear anywhere in a successful lifecycle.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("[tarvo_ERROR]"), std::string::npos) << line;
  }

  // The sensor saw the metadata reads, the fourteen writes in order, and
  // the state changes of tare, activation and deactivation.
  const std::string mode = std::to_string(GetParam());
  // Order: CONFIG transition, three metadata reads, mode, submode 8, six offset writes, and six
  // coefficient writes. The four state writes follow: tare's RUN then CONFIG, then activation's
  // RUN and deactivation's CONFIG. Only fx and tz of the offset are non-zero, matching the
  // config's 0.5 and -1.25.
  EXPECT_EQ(sensor.model().commands(),
            (std::vector<std::string>{"wh,1,2,1", "rh,23,1,", "rh,24,1,", "rh,25,1,",
                                      "wh,3,1," + mode, "wh,4,1,8", "wh,2,1,3f000000", "wh,2,2,0",
                                      "wh,2,3,0", "wh,2,4,0", "wh,2,5,0", "wh,2,6,bfa00000",
                                      "wh,5,1,0", "wh,5,2,0", "wh,5,3,0", "wh,5,4,0", "wh,5,5,0",
                                      "wh,5,6,0", "wh,1,2,2", "wh,1,2,1", "wh,1,2,2",
                                      "wh,1,2,1"}));

  // Every frame read is one the sensor sent, minus the tare offset.
  const std::vector<std::uint32_t> sent = sensor.goodTimestamps();
  // A read that finds a backlog of more than 20 frames (the first after
  // activation, and any after the machine stalled the reader for 50 ms)
  // returns the newest and keeps it queued, so the next read returns it
  // again: every repeat follows a skip warning.
  const std::size_t skips = countLines(
      lines, warn("Sensor frames being skipped, because reading function called too slow. "
                  "Control logic is probably too long"));
  // Consecutive equal timestamps; each should be explained by a skip warning, checked after the
  // loop.
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    const tarvo::SensorFrame& frame = streamed[i];
    EXPECT_TRUE(isSensorFrame(sent, frame.timestamp)) << frame.timestamp;
    if (i > 0) {
      // Frames may repeat but never go back in time.
      EXPECT_GE(frame.timestamp, streamed[i - 1].timestamp);
      repeats += frame.timestamp == streamed[i - 1].timestamp ? 1 : 0;
    }
    EXPECT_EQ(frame.status, 0x0010);
    EXPECT_EQ(frame.temperature, 31.5f);
    for (float value : {frame.wrench.fx, frame.wrench.fy, frame.wrench.fz, frame.wrench.tx,
                        frame.wrench.ty, frame.wrench.tz}) {
      // Each streamed frame reads exactly zero, because the sensor wrench equals the tare offset.
      EXPECT_EQ(value, 0.0f);
    }
    EXPECT_EQ(frame.acceleration.z, extended() ? SENSOR_ACCELERATION.z : 0.0f);
    EXPECT_EQ(frame.angularRate.y, extended() ? SENSOR_ANGULAR_RATE.y : 0.0f);
  }
  // Fewer repeats than skips is allowed, since a skip need not be followed by a repeat.
  EXPECT_LE(repeats, skips) << joined(lines);
  EXPECT_TRUE(isSensorFrame(sent, buffered.timestamp));
  EXPECT_GT(buffered.timestamp, streamed.back().timestamp);
  // Taken before the content change, so the tared wrench is still zero.
  EXPECT_EQ(buffered.wrench.tz, 0.0f);
  EXPECT_EQ(afterChange.wrench.fx, 10.0f);
  EXPECT_EQ(afterChange.wrench.tz, 10.0f);
}

// Expects that losing the sensor mid-stream turns buffer reads into a fatal runtime error, and
// that shutdown still reaches FINALIZED.
TEST_P(TarvoBinaryDriverTest, SensorVanishingWhileActiveEndsInErrorProcessing) {
  testing::internal::CaptureStdout();
  std::string thrown;
  DriverState afterFailure = DriverState::INITIAL;
  DriverState afterShutdown = DriverState::INITIAL;
  {
    tarvo::TarvoDriver driver(configPath);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.activate());
    // One blocking read confirms that frames were flowing before the sensor disappears.
    driver.readFrameFromStream();
    sensor.vanish();
    // Polls for at most 30 seconds; the loop ends at the first runtime_error, so thrown stays
    // empty if the driver never fails.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (thrown.empty() && std::chrono::steady_clock::now() < deadline) {
      try {
        driver.readFrameFromBuffer();
        // The pause follows only successful reads, so polling stops right after the error is
        // caught.
        std::this_thread::sleep_for(10ms);
      } catch (const std::runtime_error& error) {
        thrown = error.what();
      }
    }
    afterFailure = driver.getState();
    driver.shutdown();
    afterShutdown = driver.getState();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(thrown, "Driver experienced a fatal error that could not be resolved");
  EXPECT_EQ(afterFailure, DriverState::ERROR_PROCESSING);
  EXPECT_EQ(afterShutdown, DriverState::FINALIZED);

  // Finds the first line that starts with the refresh-rate error prefix; rfind from position 0 is
  // a prefix test.
  auto rate = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("[tarvo_ERROR] Data refresh rate: ", 0) == 0;
  });
  ASSERT_NE(rate, lines.end()) << joined(lines);
  // Only lines from the refresh-rate line onward are searched, so the failure sequence must follow
  // that line.
  EXPECT_TRUE(containsInOrder(std::vector<std::string>(rate, lines.end()),
                              {*rate, error("Communication interrupted"),
                               driver("TarvoDriver in ERROR_PROCESSING state"),
                               error("TarvoDriver experienced a fatal error that could not be resolved"),
                               driver("TarvoDriver in SHUTTING_DOWN state"),
                               driver("TarvoDriver in FINALIZED state")}))
      << joined(lines);
}

// Runs every test in mode 0 (forces and torques only) and mode 2 (extended), named AppMode0 and
// AppMode2.
INSTANTIATE_TEST_SUITE_P(AppModes, TarvoBinaryDriverTest, ::testing::Values(0, 2),
                         [](const auto& info) { return "AppMode" + std::to_string(info.param); });

}  // namespace
}  // namespace protocol_test
