// The whole driver on "Tarvo_Socket" against the simulated network sensor,
// inside a private network namespace: every lifecycle step with its lines,
// and activations that fail because no datagram is accepted.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "socket_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "tarvo_version.hpp"

namespace tarvo::test {
namespace {

using tarvo_sim::NetworkSensorSimulator;

TEST(SocketDriver, RunsTheWholeLifecycleAgainstTheSensor) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  newer_sensor::FrameContent content;
  content.wrench = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  content.acceleration = {0.5f, -0.5f, 9.75f};
  content.angularRate = {0.125f, 0.25f, -1.0f};
  sensor.model().setFrameContent(content);
  TempDir dir;
  const std::string path = dir.write("driver.json", socketConfiguration(SocketSettings{}));

  StdoutCapture capture;
  std::vector<SensorFrame> frames;
  std::int64_t samplePeriod = 0;
  {
    TarvoDriver driver(path);
    ASSERT_TRUE(driver.configure());
    samplePeriod = driver.getSamplePeriod();
    ASSERT_TRUE(driver.tare());
    ASSERT_TRUE(driver.activate());
    for (int i = 0; i < 5; ++i) {
      frames.push_back(driver.readFrameFromStream());
    }
    // The non-blocking read takes what is queued: let a frame arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    frames.push_back(driver.readFrameFromBuffer());
    ASSERT_TRUE(driver.deactivate());
    ASSERT_TRUE(driver.shutdown());
  }
  const auto lines = plainLines(capture.take());
  const std::string port = std::to_string(kHostPort);

  EXPECT_EQ(samplePeriod, 5000);
  EXPECT_TRUE(inOrder(
      lines,
      {info(std::string("TarvoDriver version: V") + tarvo::VERSION_TEXT),
       info("Forces, torques, accelerations and angular rates will be measured"),
       info("TCP connection to sensor at 127.0.0.2:23"),
       info("Transitioning to CONFIG state to read UDP configuration..."),
       info("Sensor in CONFIG state, reading UDP configuration..."),
       info("Sensor was pre-configured to send UDP packets to 127.0.0.1:" + port),
       info("UDP socket bound to port " + port + " and ready to receive"),
       info("Communication with the sensor opened successfully"),
       info("Transitioning sensor to CONFIG state ..."), info("Sensor in CONFIG state"),
       info("Sensor model TarvoSim-A (SIM00042) with firmware version 2.4.1"),
       driverLine("TarvoDriver in UNCONFIGURED state"),
       driverLine("TarvoDriver in CONFIGURING state"),
       info("Sensor expected to stream data at 200.00 Hz"),
       info("Sensor operation configured succesfully"),
       driverLine("TarvoDriver in INACTIVE state"), info("Taring the sensor ..."),
       info("Transitioning sensor to RUN state ..."), info("Streaming data ..."),
       info("Data streaming has been stopped"),
       info("Software wrench offset: force [1.000000, 2.000000, 3.000000], torque [4.000000, "
            "5.000000, 6.000000]"),
       info("Transitioning sensor to CONFIG state ..."), info("Taring completed"),
       driverLine("TarvoDriver in ACTIVATING state"), info("Transitioning sensor to RUN state ..."),
       info("Streaming data ..."), driverLine("Sensor driver activated successfully"),
       info("Checking thread started"), driverLine("TarvoDriver in ACTIVE state"),
       driverLine("TarvoDriver in DEACTIVATING state"), info("Checking thread stopped"),
       info("Data streaming has been stopped"), info("Transitioning sensor to CONFIG state ..."),
       info("Sensor in CONFIG state"), driverLine("TarvoDriver in INACTIVE state"),
       driverLine("TarvoDriver in SHUTTING_DOWN state"), info("TCP socket closed"),
       info("UDP socket closed"), driverLine("TarvoDriver in FINALIZED state"),
       info("Driver class destroyed")}))
      << testing::PrintToString(lines);
  EXPECT_EQ(countContaining(lines, "Retrying"), 0u);
  EXPECT_EQ(countContaining(lines, "[tarvo_WARN] CRC"), 0u);

  for (const auto& frame : frames) {
    EXPECT_NEAR(frame.wrench.fx, 0.0f, 1e-4f);
    EXPECT_NEAR(frame.wrench.tz, 0.0f, 1e-4f);
    EXPECT_EQ(frame.acceleration.x, 0.5f);
    EXPECT_EQ(frame.acceleration.y, -0.5f);
    EXPECT_EQ(frame.acceleration.z, 9.75f);
    EXPECT_EQ(frame.angularRate.x, 0.125f);
    EXPECT_EQ(frame.angularRate.y, 0.25f);
    EXPECT_EQ(frame.angularRate.z, -1.0f);
    EXPECT_EQ(frame.temperature, 25.0f);
  }
  EXPECT_EQ(sensor.model().state(), newer_sensor::SensorState::Config);
}

// Datagrams that wait on the host's socket when a stream begins were sent
// before it; the stream's own begin with the first frame the sensor sends
// on entering RUN, which this sensor sends before it answers the command.
TEST(SocketDriver, ReadsTheNewStreamFromItsFirstDatagramAndNothingFromBefore) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  // Each RUN sends fewer frames than make the blocking read skip to the
  // newest, however late the reads come, and more than the reads below take.
  // At this rate the data watchdog waits 4 s before it misses the rest.
  sensor.setFramesPerRun(8);
  sensor.model().setStreamRateHz(25);
  TempDir dir;
  const std::string path = dir.write("driver.json", socketConfiguration(SocketSettings{}));
  newer_sensor::FrameContent stale;
  stale.wrench = {99.0f, 99.0f, 99.0f, 99.0f, 99.0f, 99.0f};
  newer_sensor::FrameContent current;
  current.wrench = {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f};

  StdoutCapture capture;
  {
    TarvoDriver driver(path);
    ASSERT_TRUE(driver.configure());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // On loopback a datagram is queued at the receiver when sendto returns.
      sensor.model().setFrameContent(stale);
      for (std::uint32_t n = 0; n < 5; ++n) {
        sensor.sendDatagram(sensor.model().makeFrame(900000 + n), sensor.address());
      }
      sensor.model().setFrameContent(current);
      ASSERT_TRUE(driver.activate());
      const SensorFrame first = driver.readFrameFromStream();
      EXPECT_EQ(first.wrench.fx, 5.0f);
      EXPECT_EQ(first.timestamp, sensor.firstTimestampOfLastRun());
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(driver.readFrameFromStream().wrench.fx, 5.0f);
      }
      ASSERT_TRUE(driver.deactivate());
    }
    EXPECT_TRUE(driver.shutdown());
  }
  capture.take();
}

struct ActivationCase {
  const char* name;
  std::string sensorAddress;  // as configured
  std::string listenAddress;  // where the simulator is
  NetworkSensorSimulator::DatagramFault fault;
  bool streams;
  std::string droppedLine;  // a warning each dropped datagram gives; empty: none
};

void PrintTo(const ActivationCase& c, std::ostream* out) { *out << c.name; }

class SocketActivationTest : public testing::TestWithParam<ActivationCase> {};

TEST_P(SocketActivationTest, FailsWithTheUdpTargetInTheLines) {
  const ActivationCase& c = GetParam();
  NetworkSensorSimulator sensor(c.listenAddress);
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  sensor.setStreamingEnabled(c.streams);
  sensor.setDatagramFault(c.fault);
  TempDir dir;
  SocketSettings settings;
  settings.sensorAddress = c.sensorAddress;
  const std::string path = dir.write("driver.json", socketConfiguration(settings));

  StdoutCapture capture;
  std::string what;
  {
    TarvoDriver driver(path);
    ASSERT_TRUE(driver.configure());
    try {
      driver.activate();
    } catch (const std::runtime_error& failure) {
      what = failure.what();
    }
    EXPECT_EQ(driver.getState(), DriverState::ERROR_PROCESSING);
    driver.shutdown();
  }
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(what, "Driver experienced a fatal error that could not be resolved");
  EXPECT_TRUE(inOrder(
      lines, {error("Sensor data is not updating. Activation failed."),
              error("UDP broadcasting not received"),
              error("Check that your machine IP address is configured to 127.0.0.1 and the port " +
                    std::to_string(kHostPort) + " is not used by another process"),
              driverLine("TarvoDriver in ERROR_PROCESSING state")}))
      << testing::PrintToString(lines);
  if (!c.droppedLine.empty()) {
    EXPECT_GT(countLines(lines, c.droppedLine), 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketActivationTest,
    testing::Values(
        ActivationCase{"sensor_sends_nothing", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::None, false, ""},
        ActivationCase{"host_name_never_matches_the_source", "localhost", "127.0.0.1",
                       NetworkSensorSimulator::DatagramFault::None, true,
                       warn("Ignoring packet from unexpected source: 127.0.0.1 (expected: "
                            "localhost)")},
        ActivationCase{"datagrams_from_another_address", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::WrongSource, true,
                       warn("Ignoring packet from unexpected source: 127.0.0.3 (expected: "
                            "127.0.0.2)")},
        ActivationCase{"bad_crc", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::BadCrc, true,
                       warn("CRC mismatch - Dropping frame")}),
    [](const testing::TestParamInfo<ActivationCase>& info) {
      return std::string(info.param.name);
    });

TEST(SocketDriver, FailedConstructionGivesTheUdpPortBack) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  // The open's six commands and the driver's CONFIG request are answered;
  // the connection ends at the product-name read.
  sensor.closeConnectionAfter(7);
  TempDir dir;
  const std::string path = dir.write("driver.json", socketConfiguration(SocketSettings{}));
  StdoutCapture capture;
  try {
    TarvoDriver driver(path);
    FAIL() << "constructed without metadata";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Failed to read sensor metadata");
  }
  EXPECT_TRUE(canBindUdp(kHostPort));
}

TEST(SocketDriver, UnreachableSensorCannotBeConstructed) {
  TempDir dir;
  SocketSettings settings;
  settings.sensorAddress = "127.0.0.9";
  const std::string path = dir.write("driver.json", socketConfiguration(settings));
  StdoutCapture capture;
  try {
    TarvoDriver driver(path);
    FAIL() << "constructed without a sensor";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Failed to open communication with the sensor");
  }
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(countLines(lines, error("Failed to establish TCP connection to 127.0.0.9")), 1u);
}

}  // namespace
}  // namespace tarvo::test
