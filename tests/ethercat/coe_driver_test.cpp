// Whole driver runs on both EtherCAT interface names against the simulated
// sensor, and the Bus watchdog fed by the monitoring thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "core/bus.hpp"
#include "core/streaming_bus.hpp"
#include "emulation.hpp"
#include "ethercat_test_support.hpp"
#include "periodic_signal.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatNetwork;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::constantSample;
using ethercat_test::countLines;
using Clock = std::chrono::steady_clock;

// The loopback name goes to both the simulated network and the configuration file, so the master
// looks for its slave on the same interface the simulation serves.
constexpr const char* kInterface = "lo";

// One lifecycle run: which simulated sensor to build, which interface name and parameter text to
// write into the configuration, and what the driver should report afterwards.
struct DriverCase {
  const char* title;
  Generation generation;
  const char* interfaceName;
  std::string params;
  // Compared with driver.getSamplePeriod() right after configure.
  std::int64_t samplePeriod;
  // True when tare leaves the slave in PreOp rather than Operational. The CONFIG transition line
  // is then expected three times instead of two.
  bool configAfterTare;
};

// Lets GoogleTest print a failing parameter by its title.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.title; }

class CoeDriverRunTest : public testing::TestWithParam<DriverCase> {};

TEST_P(CoeDriverRunTest, ConstructConfigureTareActivateReadDeactivateShutdown) {
  const DriverCase& c = GetParam();
  SimulatedEtherCatSensor sensor(c.generation);
  sensor.setSample(constantSample(1.0f));  // 1, 2, 3, 4, 5, 6
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(c.interfaceName, kInterface, c.params);

  // Capture begins before the driver block, so take() after the block also holds the lines written
  // by shutdown and destruction.
  CapturedOutput output;
  {
    tarvo::TarvoDriver driver(config.path);
    EXPECT_EQ(tarvo::DriverState::UNCONFIGURED, driver.getState());
    // Construction alone brings the slave only to PreOp.
    EXPECT_EQ(ethercat_slave::kStatePreOp, sensor.state());

    ASSERT_TRUE(driver.configure());
    EXPECT_EQ(tarvo::DriverState::INACTIVE, driver.getState());
    EXPECT_EQ(c.samplePeriod, driver.getSamplePeriod());

    EXPECT_TRUE(driver.tare());
    // Where tare leaves the slave depends on the case: PreOp for genA, Operational for gen0.
    EXPECT_EQ(c.configAfterTare ? ethercat_slave::kStatePreOp : ethercat_slave::kStateOperational,
              sensor.state());

    ASSERT_TRUE(driver.activate());
    EXPECT_EQ(tarvo::DriverState::ACTIVE, driver.getState());
    EXPECT_EQ(ethercat_slave::kStateOperational, sensor.state());

    // The tare removed 1..6; a new wrench of 11..16 reads as 10 each.
    sensor.setSample(constantSample(11.0f));
    tarvo::SensorFrame frame;
    // Frames queued before the new sample still carry the old wrench. Reading repeats until fx
    // nears 10, bounded by 5 s, so a stuck stream fails the expectations below instead of hanging.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      frame = driver.readFrameFromBuffer();
    } while (frame.wrench.fx < 9.5f && Clock::now() < deadline);
    EXPECT_FLOAT_EQ(10.0f, frame.wrench.fx);
    EXPECT_FLOAT_EQ(10.0f, frame.wrench.fy);
    EXPECT_FLOAT_EQ(10.0f, frame.wrench.tz);
    EXPECT_FLOAT_EQ(25.0f, frame.temperature);

    // No reads for a while: the monitoring exchanges keep the watchdog content.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Nothing reads for 1.5 s. A read after that must still not throw, because the monitoring
    // exchanges, not the reads, keep the watchdog fed.
    EXPECT_NO_THROW(driver.readFrameFromBuffer());

    ASSERT_TRUE(driver.deactivate());
    EXPECT_EQ(tarvo::DriverState::INACTIVE, driver.getState());
    EXPECT_EQ(ethercat_slave::kStatePreOp, sensor.state());
    EXPECT_TRUE(driver.shutdown());
    EXPECT_EQ(tarvo::DriverState::FINALIZED, driver.getState());
  }
  const std::string text = output.take();
  // One open and one close for the whole life: construction, configure, activate and shutdown
  // share a single port.
  EXPECT_EQ(1, network.portsOpened());
  EXPECT_EQ(1, network.portsClosed());
  EXPECT_EQ(0, countLines(text, "ERROR", "", false));
  EXPECT_EQ(1, countLines(text, "INFO", "[EtherCAT_master] Slaves found: 1"));
  // Two CONFIG transitions for gen0, three for genA, whose tare passes through CONFIG once more.
  EXPECT_EQ(c.configAfterTare ? 3 : 2,
            countLines(text, "INFO", "Transitioning sensor to CONFIG state ..."));
}

// gen0 uses its default parameters and expects 10000. genA uses app mode 2, submode 12, expects
// 6250, and is left in PreOp by tare.
const DriverCase kDriverCases[] = {
    {"gen0", Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params(), 10000, false},
    {"genA", Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 12), 6250,
     true},
};

// Titles become the test-name suffixes, e.g. Interfaces/CoeDriverRunTest.…/genA.
INSTANTIATE_TEST_SUITE_P(Interfaces, CoeDriverRunTest, testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return std::string(info.param.title); });

// A signal every millisecond (no SA_RESTART) through whole runs: the stream
// and monitoring threads and the driver's own waits carry on through it.
class CoeSignalTest : public testing::TestWithParam<std::tuple<DriverCase, int>> {};

// Skipped under the emulator condition kSignalJoin.
TEST_P(CoeSignalTest, WholeDriverRunSucceedsUnderASignalEveryMillisecond) {
  SKIP_UNDER_EMULATOR(test_emulation::kSignalJoin);
  const DriverCase& c = std::get<0>(GetParam());
  test_signal::PeriodicSignal signal;
  SimulatedEtherCatSensor sensor(c.generation);
  sensor.setSample(constantSample(1.0f));
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(c.interfaceName, kInterface, c.params);
  // The delivery count is read before the signal starts, so the final check proves signals arrived
  // during this run rather than an earlier one.
  const std::uint32_t deliveredBefore = test_signal::PeriodicSignal::delivered();

  CapturedOutput output;
  std::string thrown;
  // The && chain stops at the first step that returns false and leaves the flag false.
  bool allSucceeded = false;
  signal.start();
  // Exceptions are caught so that signal.stop() still runs, and the message reaches the
  // expectation instead of ending the test with the signal active.
  try {
    tarvo::TarvoDriver driver(config.path);
    allSucceeded = driver.configure() && driver.tare() && driver.activate();
    // Twenty reads whose frames are ignored; only a throw or an ERROR line counts against the run.
    for (int i = 0; i < 20; ++i) {
      driver.readFrameFromBuffer();
    }
    allSucceeded = allSucceeded && driver.deactivate() && driver.shutdown();
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  signal.stop();
  const std::string text = output.take();
  EXPECT_EQ("", thrown);
  EXPECT_TRUE(allSucceeded);
  EXPECT_EQ(0, countLines(text, "ERROR", "", false)) << text;
  EXPECT_GT(test_signal::PeriodicSignal::delivered(), deliveredBefore);
}

// Range(1, 4) excludes 4, so each driver case runs three times, named run1 to run3.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, CoeSignalTest,
    testing::Combine(testing::ValuesIn(kDriverCases), testing::Range(1, 4)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).title) + "_run" +
             std::to_string(std::get<1>(info.param));
    });

// A driver and a bare Bus destroyed while the stream and monitoring threads
// run: both stop before the queue, the mutex and the conditions go (the
// sanitizer builds run these too).
class CoeTeardownTest : public testing::TestWithParam<DriverCase> {
 protected:
  // Members are built in order: the sensor before the network that is given its address, then the
  // file. They are destroyed in reverse, so the network goes before the sensor.
  SimulatedEtherCatSensor sensor{GetParam().generation};
  SimulatedEtherCatNetwork network{kInterface, {&sensor}};
  ConfigFile config{GetParam().interfaceName, kInterface, GetParam().params};
};

// The driver leaves its scope while ACTIVE, with no deactivate or shutdown. Its destructor must
// stop streaming exactly once and close the port.
TEST_P(CoeTeardownTest, DriverDestroyedWhileActiveShutsDownFirst) {
  CapturedOutput output;
  {
    tarvo::TarvoDriver driver(config.path);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.activate());
    driver.readFrameFromBuffer();
  }
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped")) << text;
  EXPECT_EQ(1, countLines(text, "INFO", "Driver class destroyed"));
  EXPECT_EQ(1, network.portsClosed());
}

// The Bus is built and started directly, without a driver, and leaves its scope while streaming
// and checking.
TEST_P(CoeTeardownTest, BusDestroyedWhileStreamingStopsTheThreadsFirst) {
  CapturedOutput output;
  // Declared outside the block, so the configuration still exists while the Bus is destroyed.
  tarvo::DriverConfiguration configuration(config.path);
  {
    tarvo::Bus bus(configuration);
    ASSERT_TRUE(tarvo::test::startStreamingOnBus(bus));
    // Each question requests a sample; the monitoring thread counts meanwhile.
    ASSERT_TRUE(tarvo::test::waitForQueuedFrame(bus));
    ASSERT_TRUE(bus.getHandler().isStreaming());
  }
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped")) << text;
  EXPECT_EQ(1, network.portsClosed());
}

INSTANTIATE_TEST_SUITE_P(Interfaces, CoeTeardownTest, testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return std::string(info.param.title); });

// A nonexistent interface makes construction throw, and each of the two ERROR lines is written
// exactly once.
TEST(CoeDriverTest, ConstructionFailsOnAMissingInterface) {
  ConfigFile config(ethercat_test::kGenAName, "nosuch0", ethercat_test::genAParams());
  CapturedOutput output;
  EXPECT_THROW(tarvo::TarvoDriver driver(config.path), std::runtime_error);
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "[EtherCAT_master] EtherCAT initialization failed on network interface "
                          "nosuch0"));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "[EtherCAT_master] Check if nosuch0 is a valid network interface in "
                          "your host machine"));
}

// The refusal is set after configure, so configure still succeeds. Activation then throws, leaves
// ERROR_PROCESSING, and never starts the monitoring thread.
TEST(CoeDriverTest, ActivationFailsWhenTheSlaveNeverReachesOperational) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams());
  CapturedOutput output;
  tarvo::TarvoDriver driver(config.path);
  ASSERT_TRUE(driver.configure());
  sensor.refuseTransition(ethercat_slave::kStateOperational);
  EXPECT_THROW(driver.activate(), std::runtime_error);
  EXPECT_EQ(tarvo::DriverState::ERROR_PROCESSING, driver.getState());
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "ERROR", "Failed to switch to OPERATIONAL state."));
  EXPECT_EQ(0, countLines(text, "INFO", "Starting EtherCAT monitoring thread..."));
}

TEST(CoeBusWatchdogTest, MonitoringFeedsTheRateAndAShortLinkStopsIt) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  // Sub-mode 31: 3840 Hz and a monitoring cycle of 2.6 ms; the watchdog window never
  // shrinks below 1 s.
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams(2, 31));
  CapturedOutput quiet;
  tarvo::DriverConfiguration configuration(config.path);
  tarvo::Bus bus(configuration);
  tarvo::BaseCommunicationInterfaceHandler& handler = bus.getHandler();
  ASSERT_TRUE(tarvo::test::startStreamingOnBus(bus));
  // At 3840 Hz a period is about 260 µs, so 100 periods would be about 26 ms; the window is raised
  // to 1000 ms instead.
  EXPECT_EQ(1000, bus.getWindowMs());

  // Polls every 5 ms for up to 10 s, then evaluates done() once more, so a condition met right at
  // the deadline still passes.
  const auto waitUntil = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // A rate above 10 Hz shows the monitoring thread feeding the Bus; the bar is far below 3840 so
  // scheduling delays do not matter.
  EXPECT_TRUE(waitUntil([&] { return bus.getDataRate() > 10.0f; }));
  EXPECT_TRUE(bus.isDataUpdating());
  EXPECT_TRUE(waitUntil([&] { return bus.hasNewData(); }));  // each question requests a sample

  sensor.forceWorkingCounter(1);  // inputs only: every exchange is short
  // With every exchange short, updates stop, and the 1 s window must declare the data stale within
  // the 10 s wait.
  EXPECT_TRUE(waitUntil([&] { return !bus.isDataUpdating(); }));
  // Both the checking thread and streaming are stopped here, before the Bus is destroyed at the
  // end of the test.
  bus.stopCheckingThread();
  handler.stopStreaming();
}

}  // namespace
