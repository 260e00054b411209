// One program per sensor port: both serial handlers refuse a port that
// another program holds, before a byte goes to its sensor, and take a free
// one as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "complete_lines.hpp"
#include "gen0_sensor_simulator.hpp"
#include "gen0_test_support.hpp"
#include "newer_sensor/pty_newer_sensor.hpp"
#include "protocol_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace protocol_test {
namespace {

// The lock another program holds: its own open of the device.
class OtherProgramsLock {
 public:
  // The constructor opens the device without making it the controlling terminal and without
  // blocking, then takes an exclusive flock without waiting. Either failure throws, so a
  // constructed object always holds the lock.
  explicit OtherProgramsLock(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw std::runtime_error("cannot lock " + path);
    }
  }
  ~OtherProgramsLock() { release(); }
  OtherProgramsLock(const OtherProgramsLock&) = delete;
  OtherProgramsLock& operator=(const OtherProgramsLock&) = delete;
  // Closing the descriptor drops the flock. Setting fd to -1 lets the destructor call release
  // again harmlessly, so the test can free the port early and the destructor still runs later.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

// The probe makes a fresh open and tries a non-blocking exclusive flock. flock locks belong to the
// open file description, so this second open is refused even from the same process while the
// driver's open holds the lock. It returns true only when the lock was taken, and it closes at
// once so the probe never keeps the port.
bool anotherProgramCanLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return locked;
}

// A simulated sensor of one generation and a configuration that names it.
struct SensorRig {
  std::string port;
  // Counts what reached the simulated sensor; the test reads it once after the refused driver and
  // once after the accepted one.
  std::function<std::size_t()> commandsReceived;
  // Keeps the simulator alive as long as the rig. The type-erased pointer lets both generations
  // fit the same struct.
  std::shared_ptr<void> sensor;
};

// The configuration names the pty slave path. Commands are counted as complete lines in the file
// the simulator was told to record to.
SensorRig newerSensor(ScratchDirectory& directory, const std::string& configPath) {
  auto sensor = std::make_shared<newer_sensor::PtyNewerSensor>();
  const std::string record = directory.file("commands.txt");
  sensor->recordTo(record);
  NewerConfig values;
  values.comPort = sensor->slavePath();
  writeConfigFile(configPath, values);
  return {sensor->slavePath(),
          [record] { return test_files::completeLines(record).size(); },
          sensor};
}

SensorRig firstGenerationSensor(ScratchDirectory&, const std::string& configPath) {
  auto sensor = std::make_shared<tarvo_sim::Gen0SensorSimulator>();
  sensor->setParameterReply(
      tarvo_sim::Gen0SensorSimulator::parameterLine({"1234", "a", "b", "FT-Gen0-Sim"}));
  std::ofstream(configPath) << tarvo::test::gen0Configuration(sensor->devicePath(),
                                                              tarvo::test::Gen0Settings{});
  // Pending input is added to received commands, so bytes written but not yet taken as a whole
  // command still count as sent.
  return {sensor->devicePath(),
          [sensor] { return sensor->receivedCommands().size() + sensor->pendingInput().size(); },
          sensor};
}

struct GenerationCase {
  const char* name;
  // Builds the sensor and writes the configuration file that the driver constructor later reads.
  SensorRig (*rig)(ScratchDirectory&, const std::string&);
};

class PortLockTest : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(PortLockTest, HeldPortIsRefusedUntouchedAndTakenOnceFree) {
  ScratchDirectory directory;
  const std::string config = directory.file("driver.json");
  const SensorRig rig = GetParam().rig(directory, config);
  // The lock is taken after the configuration exists and before any driver is built, so the first
  // driver meets a port that is already held.
  OtherProgramsLock other(rig.port);

  std::string thrown;
  // The driver reports the refusal as log lines on stdout, and these must appear in order.
  testing::internal::CaptureStdout();
  try {
    tarvo::TarvoDriver driver(config);
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(thrown, "Failed to open communication with the sensor");
  EXPECT_TRUE(containsInOrder(lines, {error(rig.port + " cannot be opened"),
                                      error("Device is already in use by another process")}))
      << joined(lines);
  // A count of zero shows the refusal happened before any byte was written to the sensor.
  EXPECT_EQ(rig.commandsReceived(), 0u) << "the held port's sensor was sent something";

  // The same rig against the free port: the refusal above was the lock's.
  other.release();
  bool lockedWhileOpen = false;
  thrown.clear();
  testing::internal::CaptureStdout();
  try {
    // The probe runs while this driver is still in scope, so it tests the driver's own hold on the
    // port.
    tarvo::TarvoDriver driver(config);
    // While this driver holds the port, another program is refused.
    lockedWhileOpen = !anotherProgramCanLock(rig.port);
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  const auto opened = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(thrown, "") << joined(opened);
  EXPECT_GT(rig.commandsReceived(), 0u);
  // This holds only if the driver's constructor itself locks the port; a failed construction
  // leaves the flag false.
  EXPECT_TRUE(lockedWhileOpen);
}

INSTANTIATE_TEST_SUITE_P(Generations, PortLockTest,
                         ::testing::Values(GenerationCase{"NewerProtocol", newerSensor},
                                           GenerationCase{"FirstGeneration", firstGenerationSensor}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace protocol_test
