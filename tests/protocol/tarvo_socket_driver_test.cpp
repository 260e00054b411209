// The whole driver on "Tarvo_Socket" against the simulated network sensor,
// inside a private network namespace: every lifecycle step with its lines,
// and activations that fail because no datagram is accepted.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// How many datagrams from `source` a line tells of that counts the ones
// dropped without a line of their own; 0 for any other line.
std::uint64_t heldSourcesCount(const std::string& line, const std::string& source,
                               const std::string& expected) {
  const std::string head = warn("Ignoring packets from unexpected sources: ");
  const std::string tail = " dropped since the last such line, the latest from " + source +
                           " (expected: " + expected + ")";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(digits);
}

std::string unexpectedSourceLine(const std::string& source, const std::string& expected) {
  return warn("Ignoring packet from unexpected source: " + source + " (expected: " + expected +
              ")");
}

// What the lines say of the datagrams from `source`: how many were dropped
// and in how many lines.
struct UnexpectedSourceReport {
  std::uint64_t dropped = 0;
  std::size_t lines = 0;
};

UnexpectedSourceReport reportOf(const std::vector<std::string>& lines, const std::string& source,
                                const std::string& expected) {
  UnexpectedSourceReport report;
  for (const std::string& line : lines) {
    if (line == unexpectedSourceLine(source, expected)) {
      ++report.dropped;
      ++report.lines;
    } else if (const std::uint64_t held = heldSourcesCount(line, source, expected)) {
      report.dropped += held;
      ++report.lines;
    }
  }
  return report;
}

struct ActivationCase {
  const char* name;
  std::string sensorAddress;  // as configured
  std::string listenAddress;  // where the simulator is
  NetworkSensorSimulator::DatagramFault fault;
  bool streams;
  std::string droppedLine;  // a warning each dropped datagram gives; empty: none
  // Where datagrams come from that are dropped as from an unexpected
  // source, told at most once a second; empty: none.
  std::string unexpectedSource;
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
  const auto start = std::chrono::steady_clock::now();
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
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(what, "Driver experienced a fatal error that could not be resolved");
  EXPECT_TRUE(inOrder(
      lines, {error("Sensor data is not updating. Activation failed."),
              error("UDP broadcasting not received"),
              error("Check that your machine IP address is configured to 127.0.0.1 and the port " +
                    std::to_string(kHostPort) + " is not used by another process"),
              driverLine("TarvoDriver in ERROR_PROCESSING state")}))
      << testing::PrintToString(lines);
  if (!c.unexpectedSource.empty()) {
    // The datagrams are all told, in a line a second and one at the end.
    const UnexpectedSourceReport report = reportOf(lines, c.unexpectedSource, c.sensorAddress);
    EXPECT_GT(report.dropped, 10u);
    EXPECT_GE(countLines(lines, c.droppedLine), 1u);
    EXPECT_LE(static_cast<double>(report.lines), seconds + 2.0) << testing::PrintToString(lines);
  } else if (!c.droppedLine.empty()) {
    EXPECT_GT(countLines(lines, c.droppedLine), 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketActivationTest,
    testing::Values(
        ActivationCase{"sensor_sends_nothing", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::None, false, "", ""},
        ActivationCase{"host_name_never_matches_the_source", "localhost", "127.0.0.1",
                       NetworkSensorSimulator::DatagramFault::None, true,
                       warn("Ignoring packet from unexpected source: 127.0.0.1 (expected: "
                            "localhost)"),
                       "127.0.0.1"},
        ActivationCase{"datagrams_from_another_address", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::WrongSource, true,
                       warn("Ignoring packet from unexpected source: 127.0.0.3 (expected: "
                            "127.0.0.2)"),
                       "127.0.0.3"},
        ActivationCase{"bad_crc", "127.0.0.2", "127.0.0.2",
                       NetworkSensorSimulator::DatagramFault::BadCrc, true,
                       warn("CRC mismatch - Dropping frame"), ""}),
    [](const testing::TestParamInfo<ActivationCase>& info) {
      return std::string(info.param.name);
    });

// Sends one datagram over and over from its own address to the host's port
// on loopback, in bursts, from a thread of its own, until `count` have gone.
class DatagramFlood {
 public:
  DatagramFlood(const std::string& from, std::uint16_t port, std::vector<std::uint8_t> datagram,
                std::uint64_t count)
      : datagram(std::move(datagram)) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("cannot send from " + from);
    }
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    thread = std::thread([this, count] { run(count); });
  }
  ~DatagramFlood() {
    thread.join();
    close(fd);
  }
  DatagramFlood(const DatagramFlood&) = delete;
  DatagramFlood& operator=(const DatagramFlood&) = delete;

  bool done() const { return finished.load(); }
  std::uint64_t sent() const { return sentCount.load(); }

 private:
  // 40000 a second while the machine keeps up: more than the reader gets
  // from a sensor at any rate, and a flood that lasts some seconds.
  static constexpr int kBurst = 400;
  static constexpr std::chrono::milliseconds kPause{10};

  void run(std::uint64_t count) {
    while (sentCount.load() < count) {
      for (int i = 0; i < kBurst && sentCount.load() < count; ++i) {
        if (sendto(fd, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target) > 0) {
          ++sentCount;
        }
      }
      std::this_thread::sleep_for(kPause);
    }
    finished = true;
  }

  std::vector<std::uint8_t> datagram;
  int fd = -1;
  sockaddr_in target{};
  std::atomic<std::uint64_t> sentCount{0};
  std::atomic<bool> finished{false};
  std::thread thread;
};

bool sameWrench(const Wrench& a, const Wrench& b) {
  return a.fx == b.fx && a.fy == b.fy && a.fz == b.fz && a.tx == b.tx && a.ty == b.ty &&
         a.tz == b.tz;
}

// Anyone on the sensor's network can send to the host's port. A flood of
// well-formed frames from another address is dropped, costs the log a line a
// second, and leaves the sensor's own stream as it was.
TEST(SocketDriver, AFloodFromAnotherAddressCostsALineASecondAndTheStreamGoesOn) {
  constexpr std::uint64_t kFloodDatagrams = 120000;
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  newer_sensor::FrameContent content;
  content.wrench = {1.5f, -2.0f, 3.25f, 0.5f, 0.25f, -0.125f};
  sensor.model().setFrameContent(content);
  newer_sensor::FrameContent forged;
  forged.wrench = {99.0f, 99.0f, 99.0f, 99.0f, 99.0f, 99.0f};
  TempDir dir;
  const SocketSettings settings;  // 200 Hz, 61-byte frames, the sensor at 127.0.0.2
  const std::string path = dir.write("driver.json", socketConfiguration(settings));

  StdoutCapture capture;
  TarvoDriver driver(path);
  ASSERT_TRUE(driver.configure());
  ASSERT_TRUE(driver.activate());
  capture.take();

  const auto start = std::chrono::steady_clock::now();
  std::set<std::uint32_t> stamps;
  std::size_t foreign = 0;
  std::uint64_t sent = 0;
  {
    DatagramFlood flood("127.0.0.3", kHostPort, newer_sensor::encodeExtendedFrame(7, forged),
                        kFloodDatagrams);
    // Read as the service does, once a cycle, all through the flood.
    while (!flood.done()) {
      const SensorFrame frame = driver.readFrameFromBuffer();
      foreign += sameWrench(frame.wrench, content.wrench) ? 0 : 1;
      stamps.insert(frame.timestamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sent = flood.sent();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string duringFlood = capture.take();
  ASSERT_TRUE(driver.deactivate());  // the reader tells what it still holds as it ends
  const std::vector<std::string> floodLines = plainLines(duringFlood);
  std::vector<std::string> lines = floodLines;
  for (const std::string& line : plainLines(capture.take())) {
    lines.push_back(line);
  }
  ASSERT_TRUE(driver.shutdown());

  EXPECT_EQ(sent, kFloodDatagrams);
  // A few kilobytes a second at most (one line is about 150 bytes); a line
  // a datagram would be megabytes.
  EXPECT_LE(static_cast<double>(duringFlood.size()), 4096.0 * (seconds + 1.0))
      << duringFlood.size() << " bytes in " << seconds << " s";
  const UnexpectedSourceReport report = reportOf(lines, "127.0.0.3", settings.sensorAddress);
  EXPECT_EQ(reportOf(floodLines, "127.0.0.3", settings.sensorAddress).lines, floodLines.size())
      << testing::PrintToString(floodLines);
  EXPECT_GE(countLines(lines, unexpectedSourceLine("127.0.0.3", settings.sensorAddress)), 1u)
      << testing::PrintToString(lines);
  EXPECT_LE(static_cast<double>(report.lines), seconds + 2.0) << testing::PrintToString(lines);
  // Told, not lost: every datagram that reached the reader is in a count
  // (the kernel may drop some when the reader falls behind a burst).
  EXPECT_LE(report.dropped, sent);
  EXPECT_GE(report.dropped, kFloodDatagrams / 10);

  // The sensor's stream: its values only, and its frames kept coming.
  EXPECT_EQ(foreign, 0u);
  EXPECT_GE(static_cast<double>(stamps.size()), seconds * 200.0 / 10.0)
      << stamps.size() << " frames in " << seconds << " s";
}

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
