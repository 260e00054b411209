/*
 * Checks that building a Tarvo driver from a JSON file against a misbehaving simulated sensor ends
 * as expected. Each case first adjusts the pseudo-terminal sensor or the config values, and only
 * then is the file written. The test then constructs and destroys the driver inside a try block
 * while capturing stdout. It compares the exception text, checks that the expected log lines
 * appear in order, and checks that the process holds as many descriptors afterwards as before.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "newer_sensor/pty_newer_sensor.hpp"
#include "protocol_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace protocol_test {
namespace {

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds. That overhead is the same on every call, so two counts can be compared; if the directory
// cannot be opened the result is 0.
int openDescriptors() {
  int count = 0;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (readdir(directory) != nullptr) {
      ++count;
    }
    closedir(directory);
  }
  return count;
}

// A sensor that misbehaves from the start, and how the driver's
// construction ends against it.
struct ConstructionCase {
  const char* name;
  std::function<void(newer_sensor::PtyNewerSensor&, NewerConfig&)> arrange;
  // When null, the test expects an empty exception text.
  const char* thrown;  // nullptr: construction succeeds
  std::vector<std::string> lines;
};

// Builds the expected output when replies never parse: twenty retry warnings numbered 1/20 to
// 20/20, then the four failure errors in order.
std::vector<std::string> twentyRetriesThenFailure() {
  std::vector<std::string> lines;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    lines.push_back(warn("Retrying to read response from sensor (attempt " + std::to_string(attempt) + "/20)"));
  }
  lines.insert(lines.end(), {error("Sensor acknowledgment not received"),
                             error("Check that the sensor is connected and powered on"),
                             error("Writing to sensor failed"),
                             error("Although the communication channel was opened, the communication cannot be established")});
  return lines;
}

class TarvoBinaryConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(TarvoBinaryConstructionTest, EndsAsTheSensorAllows) {
  ScratchDirectory directory;
  newer_sensor::PtyNewerSensor sensor;
  NewerConfig values;
  // Every case starts from the sensor's own port; arrange may replace it, as MissingDevice does.
  values.comPort = sensor.slavePath();
  GetParam().arrange(sensor, values);
  const std::string path = directory.file("driver.json");
  writeConfigFile(path, values);

  // Taken after the sensor and config file exist, so only descriptors the driver opens and fails
  // to close change the count.
  const int descriptorsBefore = openDescriptors();
  std::string thrown;
  testing::internal::CaptureStdout();
  try {
    // The driver is destroyed at the end of the try block, so the descriptor count below also
    // covers a successful construction.
    tarvo::TarvoDriver driver(path);
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  // A null expected text maps to "", which matches a construction that threw nothing.
  EXPECT_EQ(thrown, GetParam().thrown ? GetParam().thrown : "");
  EXPECT_TRUE(containsInOrder(lines, GetParam().lines)) << joined(lines);
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a descriptor leaked";
}

std::vector<ConstructionCase> constructionCases() {
  return {
        ConstructionCase{"BytesBeforeEveryReply",
                         [](auto& sensor, auto&) { sensor.model().setReplyPrefix("\xaa\x01\x0a\x02 noise "); },
                         nullptr,
                         {info("Sensor in CONFIG state"),
                          info("Sensor model TarvoSim-A (SIM00042) with firmware version 2.4.1")}},
        ConstructionCase{"StatusCode",
                         [](auto& sensor, auto&) { sensor.model().setForcedStatus(19); },
                         "Failed to establish communication with the sensor",
                         {info("Transitioning sensor to CONFIG state ..."), error("Invalid parameter subID"),
                          error("Writing to sensor failed"),
                          error("Although the communication channel was opened, the communication cannot be established")}},
        ConstructionCase{"CrLfReplies",
                         [](auto& sensor, auto&) { sensor.model().setLineEnding("\r\n"); },
                         "Failed to establish communication with the sensor", twentyRetriesThenFailure()},
        ConstructionCase{"EmptyFirmwareVersion",
                         [](auto& sensor, auto&) { sensor.model().setText(25, 1, ""); },
                         "JSON configuration does not match sensor generation",
                         {error("JSON configuration does not match sensor generation")}},
        ConstructionCase{"InvalidBaudRate", [](auto&, auto& values) { values.baudrate = 19200; },
                         "Invalid baud rate", {}},
        ConstructionCase{"MissingDevice",
                         [](auto&, auto& values) { values.comPort = "/dev/tarvo-no-such-port"; },
                         "Failed to open communication with the sensor",
                         {error("/dev/tarvo-no-such-port cannot be opened"),
                          error("Device not found, check if the device is connected properly")}}};
}

// Each generated test is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Sensors, TarvoBinaryConstructionTest, ::testing::ValuesIn(constructionCases()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace protocol_test
