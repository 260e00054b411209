// The whole driver on "Tarvo_Binary_gen0" against the simulated
// first-generation sensor: every lifecycle step, its lines in order, the
// commands the sensor received and the frames that come out.

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "gen0_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "tarvo_version.hpp"

namespace tarvo::test {
namespace {

using tarvo_sim::Gen0SensorSimulator;

TEST(Gen0Driver, RunsTheWholeLifecycleAgainstTheSensor) {
  Gen0SensorSimulator sensor;
  // The first field, 1234, is expected back in the serial SN0001234 and the last as the model
  // name; the firmware version then logs as x.x.x.
  sensor.setParameterReply(Gen0SensorSimulator::parameterLine({"1234", "a", "b", "FT-Gen0-Sim"}));
  // The tare measures this wrench, which becomes the software offset of 1..6.
  sensor.setWrench({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  TempDir dir;
  const std::string path = dir.write("driver.json", gen0Configuration(sensor.devicePath(), {}));

  StdoutCapture capture;
  std::vector<SensorFrame> streamed;
  std::vector<SensorFrame> buffered;
  std::int64_t samplePeriod = 0;
  {
    TarvoDriver driver(path);
    ASSERT_TRUE(driver.configure());
    samplePeriod = driver.getSamplePeriod();
    ASSERT_TRUE(driver.tare());
    // Changed between tare and activation, so frames read after activation should be the new
    // wrench minus the offset, about 1..6.
    sensor.setWrench({2.0f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f});
    ASSERT_TRUE(driver.activate());
    for (int i = 0; i < 5; ++i) {
      streamed.push_back(driver.readFrameFromStream());
    }
    // The non-blocking read takes what is queued: let a frame arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    buffered.push_back(driver.readFrameFromBuffer());
    ASSERT_TRUE(driver.deactivate());
    ASSERT_TRUE(driver.shutdown());
  }
  const auto lines = plainLines(capture.take());

  // 200 Hz gives 1,000,000 / 200 = 5000 microseconds per sample.
  EXPECT_EQ(samplePeriod, 5000);
  EXPECT_TRUE(inOrder(
      lines,
      {info(std::string("TarvoDriver version: V") + tarvo::VERSION_TEXT),
       info("Only forces and torques will be measured"),
       warn("The acceleration and angular rates fields in the returned frame will be set to zero"),
       info("Configuring serial communication... "), info("Communication configured successfully"),
       info("The sensor will reboot when the port is opened. Waiting 3 seconds..."),
       info("Communication with the sensor opened successfully"),
       info("Transitioning sensor to CONFIG state ..."), info("Sensor transitioned to CONFIG state"),
       info("Sensor in CONFIG state"),
       info("Sensor model FT-Gen0-Sim (SN0001234) with firmware version x.x.x"),
       driverLine("TarvoDriver in UNCONFIGURED state"),
       driverLine("TarvoDriver in CONFIGURING state"), info("Configuring sensor ..."),
       info("Sensor is standard Tarvo FT Sensor model (auto-detected)"),
       info("Sensor expected to stream data at 200.00 Hz"),
       info("Sensor operational parameters have been succesfully applied"),
       driverLine("TarvoDriver in INACTIVE state"), info("Taring the sensor ..."),
       info("Transitioning sensor to RUN state ..."), info("Sensor transitioned to RUN state"),
       info("Waiting 0.5s for sensor to stabilize..."), info("Streaming data ..."),
       info("Data streaming has been stopped"),
       info("Software wrench offset: force [1.000000, 2.000000, 3.000000], torque [4.000000, "
            "5.000000, 6.000000]"),
       info("Taring completed"), driverLine("TarvoDriver in ACTIVATING state"),
       info("Transitioning sensor to RUN state ..."), info("Sensor transitioned to RUN state"),
       info("Waiting 0.5s for sensor to stabilize..."), info("Streaming data ..."),
       driverLine("Sensor driver activated successfully"), info("Checking thread started"),
       driverLine("TarvoDriver in ACTIVE state"), driverLine("TarvoDriver in DEACTIVATING state"),
       info("Checking thread stopped"), info("Data streaming has been stopped"),
       info("Transitioning sensor to CONFIG state ..."), info("Sensor transitioned to CONFIG state"),
       info("Sensor in CONFIG state"), driverLine("TarvoDriver in INACTIVE state"),
       driverLine("TarvoDriver in SHUTTING_DOWN state"),
       driverLine("TarvoDriver in FINALIZED state"), info("Driver class destroyed")}))
      << testing::PrintToString(lines);
  // A sensor that answers must never trigger a read timeout.
  EXPECT_EQ(countLines(lines, warn("Timeout while reading from serial port")), 0u);
  // The port must be closed exactly once over the whole lifecycle.
  EXPECT_EQ(countContaining(lines, "has been closed successfully"), 1u);

  // The first-generation tare leaves the sensor in RUN: no "C" between the two "R".
  EXPECT_EQ(sensor.receivedCommands(),
            (std::vector<std::string>{
                "C", "p?", "p?", "c,0,1,0,4", "f,256,0,0,1",
                "b,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000", "s", "R", "R", "C"}));

  // The tare offset (1..6) comes off the sensor's new wrench (2..12).
  std::vector<SensorFrame> frames = streamed;
  // Buffered frames get the same checks as streamed ones.
  frames.insert(frames.end(), buffered.begin(), buffered.end());
  for (const auto& frame : frames) {
    EXPECT_NEAR(frame.wrench.fx, 1.0f, 0.1f);
    EXPECT_NEAR(frame.wrench.fy, 2.0f, 0.1f);
    EXPECT_NEAR(frame.wrench.fz, 3.0f, 0.1f);
    EXPECT_NEAR(frame.wrench.tx, 4.0f, 0.1f);
    EXPECT_NEAR(frame.wrench.ty, 5.0f, 0.1f);
    EXPECT_NEAR(frame.wrench.tz, 6.0f, 0.1f);
    // The simulator's frames are expected to report 25 degrees, since no temperature is set here.
    EXPECT_EQ(frame.temperature, 25.0f);
  }
  // In arrival order; a read that found a backlog returns the newest frame twice.
  for (std::size_t i = 1; i < streamed.size(); ++i) {
    EXPECT_GE(streamed[i].timestamp, streamed[i - 1].timestamp);
  }
}

// How many descriptors of this process have `path` open.
std::size_t openDescriptorsOf(const std::string& path) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) {
      ++count;
    }
  }
  return count;
}

TEST(Gen0Driver, SensorThatNeverAnswersCannotBeConstructed) {
  Gen0SensorSimulator sensor;
  // A silent sensor never sends the parameter line that construction reads metadata from.
  sensor.setSilent(true);
  TempDir dir;
  const std::string path = dir.write("driver.json", gen0Configuration(sensor.devicePath(), {}));
  StdoutCapture capture;
  try {
    TarvoDriver driver(path);
    // Reached only if construction unexpectedly succeeds.
    FAIL() << "constructed without a parameter line";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Failed to read sensor metadata");
  }
  // The failed construction gave the port back: only the simulator holds it.
  EXPECT_EQ(openDescriptorsOf(sensor.devicePath()), 1u);
  const auto lines = plainLines(capture.take());
  // Expected sequence: one timeout, the CONFIG line anyway, a second timeout, then the metadata
  // error.
  EXPECT_TRUE(inOrder(lines, {warn("Timeout while reading from serial port"),
                              info("Sensor transitioned to CONFIG state"),
                              warn("Timeout while reading from serial port"),
                              error("Failed to read sensor metadata")}));
}

// Each case names a baud rate and the failure it causes. invalidArgument says whether
// std::invalid_argument rather than std::runtime_error is expected, what holds the exception text,
// and line is an optional log line expected exactly once.
struct BaudCase {
  const char* name;
  int baudrate;
  bool invalidArgument;
  std::string what;
  std::string line;
};

// Makes gtest print a case as its name.
void PrintTo(const BaudCase& c, std::ostream* out) { *out << c.name; }

class Gen0DriverBaudTest : public testing::TestWithParam<BaudCase> {};

TEST_P(Gen0DriverBaudTest, WrongBaudRatesStopTheConstruction) {
  const BaudCase& c = GetParam();
  Gen0SensorSimulator sensor;
  TempDir dir;
  Gen0Settings settings;
  settings.baudrate = c.baudrate;
  const std::string path = dir.write("driver.json", gen0Configuration(sensor.devicePath(), settings));
  StdoutCapture capture;
  bool threwInvalidArgument = false;
  std::string what;
  try {
    TarvoDriver driver(path);
  } catch (const std::invalid_argument& failure) {
    threwInvalidArgument = true;
    what = failure.what();
  } catch (const std::runtime_error& failure) {
    what = failure.what();
  }
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(threwInvalidArgument, c.invalidArgument);
  EXPECT_EQ(what, c.what);
  // An empty line field skips the log check.
  if (!c.line.empty()) {
    EXPECT_EQ(countLines(lines, c.line), 1u) << testing::PrintToString(lines);
  }
  // Both baud failures must stop construction before any command reaches the sensor.
  EXPECT_TRUE(sensor.receivedCommands().empty());
}

// 19200 is rejected from the driver's table as an invalid argument, while 250000 gets past that
// check and fails when the port is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gen0DriverBaudTest,
    testing::Values(BaudCase{"not_in_table", 19200, true, "Invalid baud rate", ""},
                    BaudCase{"refused_by_the_host", 250000, false,
                             "Failed to open communication with the sensor",
                             error("Baudrate not supported in the library")}),
    [](const testing::TestParamInfo<BaudCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::test
