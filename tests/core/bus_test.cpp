/*
 * Tests Bus against a scripted handler: frames the handler publishes go into the Bus queue,
 * readNextFrame and readNewestFrame take them out, and a checking thread measures the frame rate
 * over a window set from the handler's sample period. The fixture writes a driver configuration
 * into a temporary directory and builds a Bus whose maker fills `handler`, so the handler exists
 * only once the Bus does. Warnings are printed to stdout and compared as whole lines. Tests that
 * start the checking thread stop it before they end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/bus.hpp"
#include "core/driver_configuration.hpp"
#include "scripted_handler.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::HandlerScript;
using test::plainLines;
using test::ScriptedHandler;
using test::StdoutCapture;

// Expected stdout warnings, compared after plainLines has split the captured output into lines.
const std::string EMPTY = "[tarvo_WARN] Data buffer is empty";
const std::string SKIPPED =
    "[tarvo_WARN] Sensor frames being skipped, because reading function called too slow. "
    "Control logic is probably too long";

// The timestamp is what identifies each frame in the reads below.
SensorFrame frameAt(std::uint32_t timestamp) {
  SensorFrame frame;
  frame.timestamp = timestamp;
  frame.wrench.fx = static_cast<float>(timestamp);
  return frame;
}

class BusTest : public testing::Test {
 protected:
  // The configuration load prints to stdout, and the local capture keeps that output out of the
  // test log.
  void SetUp() override {
    StdoutCapture quiet;
    configuration = std::make_unique<DriverConfiguration>(
        dir.write("driver.json", test::validConfiguration("Tarvo_Binary")));
    bus = std::make_unique<Bus>(*configuration, test::scriptedMaker(script, &handler));
  }
  // `handler` is set only if the Bus was built, which is why the check is on `bus`; streaming
  // stops before the Bus is destroyed.
  void TearDown() override {
    if (bus) {
      handler->stopStreaming();
      bus.reset();
    }
  }

  test::TempDir dir;
  std::shared_ptr<HandlerScript> script = std::make_shared<HandlerScript>();
  std::unique_ptr<DriverConfiguration> configuration;
  // Filled by scriptedMaker while the Bus is being constructed.
  ScriptedHandler* handler = nullptr;
  std::unique_ptr<Bus> bus;
};

TEST_F(BusTest, ReadNextFrameTakesFramesInOrderUpToTwenty) {
  for (std::uint32_t i = 0; i < 20; ++i) {
    handler->publish(frameAt(i));
  }
  StdoutCapture capture;
  // Twenty queued frames are within the limit, so each read takes the oldest one and no warning is
  // printed.
  for (std::uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(bus->readNextFrame().timestamp, i);
  }
  EXPECT_EQ(capture.take(), "");
}

TEST_F(BusTest, ReadNextFrameSkipsToTheNewestBeyondTwentyAndKeepsIt) {
  for (std::uint32_t i = 0; i < 21; ++i) {
    handler->publish(frameAt(i + 100));
  }
  StdoutCapture capture;
  // Twenty-one queued frames are past twenty, so the read jumps to the newest (120) and logs the
  // skip warning. It leaves that frame queued, so the next read returns 120 again with no warning.
  EXPECT_EQ(bus->readNextFrame().timestamp, 120u);
  EXPECT_EQ(bus->readNextFrame().timestamp, 120u);
  const SensorFrame empty = bus->readNextFrame();
  EXPECT_EQ(empty.timestamp, 0u);
  EXPECT_EQ(plainLines(capture.take()), (std::vector<std::string>{SKIPPED, EMPTY}));
}

TEST_F(BusTest, ReadNewestFrameKeepsTheNewestQueued) {
  for (std::uint32_t i = 1; i <= 5; ++i) {
    handler->publish(frameAt(i));
  }
  StdoutCapture capture;
  // The newest read drops the older frames but keeps the newest one queued, so a second call gives
  // 5 again.
  EXPECT_EQ(bus->readNewestFrame().timestamp, 5u);
  EXPECT_EQ(bus->readNewestFrame().timestamp, 5u);
  // Exactly one frame is left: the blocking read takes it, then the queue is empty.
  EXPECT_EQ(bus->readNextFrame().timestamp, 5u);
  EXPECT_EQ(bus->readNewestFrame().timestamp, 0u);
  EXPECT_EQ(plainLines(capture.take()), (std::vector<std::string>{EMPTY}));
}

TEST_F(BusTest, TareOffsetComesOffTheWrenchOnly) {
  SensorFrame frame;
  frame.status = 0x8001;
  frame.wrench = Wrench{10, 20, 30, 40, 50, 60};
  frame.timestamp = 77;
  frame.temperature = 31.5f;
  frame.acceleration = Vector3{1, 2, 3};
  frame.angularRate = Vector3{4, 5, 6};
  // The offset is taken off the wrench only: tz is 60 − 6.5 = 53.5, and status, timestamp,
  // temperature and motion values pass through unchanged. Both read paths are checked.
  handler->setSoftwareWrenchOffset(Wrench{1, 2, 3, 4, 5, 6.5f});
  for (int read = 0; read < 2; ++read) {
    handler->publish(frame);
    const SensorFrame got = read == 0 ? bus->readNewestFrame() : bus->readNextFrame();
    EXPECT_EQ(got.status, 0x8001);
    EXPECT_EQ(got.wrench.fx, 9.0f);
    EXPECT_EQ(got.wrench.fy, 18.0f);
    EXPECT_EQ(got.wrench.fz, 27.0f);
    EXPECT_EQ(got.wrench.tx, 36.0f);
    EXPECT_EQ(got.wrench.ty, 45.0f);
    EXPECT_EQ(got.wrench.tz, 53.5f);
    EXPECT_EQ(got.timestamp, 77u);
    EXPECT_EQ(got.temperature, 31.5f);
    EXPECT_EQ(got.acceleration.z, 3.0f);
    EXPECT_EQ(got.angularRate.x, 4.0f);
    bus->readNextFrame();  // empty the queue again
  }
  // An empty queue gives the zero frame, offset not subtracted.
  StdoutCapture capture;
  const SensorFrame zero = bus->readNewestFrame();
  EXPECT_EQ(zero.wrench.fx, 0.0f);
  EXPECT_EQ(zero.wrench.tz, 0.0f);
  EXPECT_EQ(bus->readNextFrame().wrench.fy, 0.0f);
  EXPECT_EQ(plainLines(capture.take()), (std::vector<std::string>{EMPTY, EMPTY}));
}

TEST_F(BusTest, HasNewDataAnswersFromTheQueueWithoutPollingASerialInterface) {
  EXPECT_FALSE(bus->hasNewData());
  handler->publish(frameAt(1));
  EXPECT_TRUE(bus->hasNewData());
  // A Tarvo_Binary Bus answers from its queue alone, so pollData is never called.
  EXPECT_EQ(script->count("pollData"), 0u);
}

TEST_F(BusTest, WindowAndIntervalAreOneHundredSamplePeriodsButAtLeastOneSecond) {
  // The window is 100 sample periods with a floor of 1000 ms. For example, 10010 µs × 100 = 1001
  // ms, 260 µs gives 26 ms and is raised to 1000, and a period of 0 also gets 1000. The check
  // interval always equals the window.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {2000, 1000}, {260, 1000}, {10000, 1000}, {10010, 1001}, {25000, 2500}, {0, 1000}};
  for (const auto& [periodUs, windowMs] : cases) {
    handler->setSamplePeriodUs(periodUs);
    EXPECT_TRUE(bus->startCheckingThread());
    EXPECT_EQ(bus->getWindowMs(), windowMs);
    EXPECT_EQ(bus->getCheckIntervalMs(), windowMs);
    EXPECT_TRUE(bus->stopCheckingThread());
  }
}

TEST_F(BusTest, StopCheckingThreadWithoutAThreadReturnsTrue) {
  // With no thread to stop, the call still reports success and the data counts as updating.
  EXPECT_TRUE(bus->stopCheckingThread());
  EXPECT_TRUE(bus->isDataUpdating());
}

TEST_F(BusTest, CheckingThreadDeclaresAStoppedProducerAndWaitForDataThenReturnsAtOnce) {
  // 10000 µs × 100 gives a one-second window.
  handler->setSamplePeriodUs(10000);  // 1 s window
  handler->startStreaming();          // 1 kHz producer
  ASSERT_TRUE(bus->startCheckingThread());
  ASSERT_TRUE(eventually([&] { return bus->getDataRate() > 0.0f; }));
  EXPECT_TRUE(bus->isDataUpdating());
  EXPECT_GT(bus->getDataRate(), 0.5f);

  script->silent = true;
  // Once the script goes silent, the checking thread declares the stream stopped and the rate
  // drops to 0.
  ASSERT_TRUE(eventually([&] { return !bus->isDataUpdating(); }));
  EXPECT_EQ(bus->getDataRate(), 0.0f);

  // Drain the queue: the newest read keeps one frame, the blocking read takes it.
  StdoutCapture capture;
  bus->readNewestFrame();
  bus->readNextFrame();
  ASSERT_FALSE(bus->hasNewData());
  const auto start = std::chrono::steady_clock::now();
  bus->waitForData();
  // With the stream declared stopped, waitForData returns at once instead of blocking on an empty
  // queue.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  capture.take();

  // A new start counts as updating again.
  script->silent = false;
  ASSERT_TRUE(bus->stopCheckingThread());
  // Restarting the checking thread resets it to updating even while nothing new has arrived.
  ASSERT_TRUE(bus->startCheckingThread());
  EXPECT_TRUE(bus->isDataUpdating());
  ASSERT_TRUE(bus->stopCheckingThread());
}

// A producer paced by absolute deadlines: its rate is exact on average
// however late the machine wakes it, so the measured rate is its rate.
TEST_F(BusTest, MeasuredRateIsTheFrameRate) {
  script->publishPeriod = 1000us;  // 1000 Hz
  handler->setSamplePeriodUs(10000);
  handler->startStreaming();
  ASSERT_TRUE(bus->startCheckingThread());
  std::this_thread::sleep_for(2500ms);
  const float rate = bus->getDataRate();
  EXPECT_TRUE(bus->isDataUpdating());
  // The bounds are wide because only a rate in the right range is asserted, not its exact value.
  EXPECT_GT(rate, 250.0f);
  EXPECT_LT(rate, 4000.0f);
  ASSERT_TRUE(bus->stopCheckingThread());
  handler->stopStreaming();
}

// At 3840 Hz a hundred periods are 26 ms; a pause of 400 ms, a scheduling
// hiccup on a loaded machine, must not count as a stopped stream.
TEST_F(BusTest, AShortStallAtTheFastestRateIsNoStoppedStream) {
  script->publishPeriod = 260us;
  // A 260 µs period gets the 1000 ms floor window, which is longer than the 400 ms pause below.
  handler->setSamplePeriodUs(260);
  handler->startStreaming();
  ASSERT_TRUE(bus->startCheckingThread());
  std::this_thread::sleep_for(1200ms);
  script->silent = true;
  std::this_thread::sleep_for(400ms);
  script->silent = false;
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(bus->isDataUpdating());
  EXPECT_GT(bus->getDataRate(), 0.5f);

  // A stream that stays away is still declared stopped.
  script->silent = true;
  ASSERT_TRUE(eventually([&] { return !bus->isDataUpdating(); }));
  ASSERT_TRUE(bus->stopCheckingThread());
  handler->stopStreaming();
}

TEST_F(BusTest, ASingleFrameInTheWindowMeansStopped) {
  handler->setSamplePeriodUs(1000);
  ASSERT_TRUE(bus->startCheckingThread());
  handler->publish(frameAt(1));
  // One frame gives no interval to measure a rate from, so the stream is declared stopped at rate
  // 0.
  ASSERT_TRUE(eventually([&] { return !bus->isDataUpdating(); }));
  EXPECT_EQ(bus->getDataRate(), 0.0f);
}

TEST_F(BusTest, WaitForDataReturnsWhenAFrameIsPublished) {
  std::thread producer([this] {
    std::this_thread::sleep_for(50ms);
    handler->publish(frameAt(9));
  });
  const auto start = std::chrono::steady_clock::now();
  bus->waitForData();
  // 40 ms rather than 50 leaves room for timer slack in the producer's sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_TRUE(bus->hasNewData());
  producer.join();
}

TEST(BusPollingTest, HasNewDataPollsAPollingInterfaceFirst) {
  test::TempDir dir;
  StdoutCapture quiet;
  DriverConfiguration configuration(
      dir.write("driver.json", test::validConfiguration("CANopen_over_EtherCAT")));
  auto script = std::make_shared<HandlerScript>();
  // With publishOnPoll set, each pollData call publishes one frame. The reads give timestamps 0
  // and then 1, and the poll count rises by one for each hasNewData call.
  script->publishOnPoll = true;
  ScriptedHandler* handler = nullptr;
  Bus bus(configuration, test::scriptedMaker(script, &handler));
  EXPECT_TRUE(bus.hasNewData());
  EXPECT_EQ(script->count("pollData"), 1u);
  EXPECT_EQ(bus.readNewestFrame().timestamp, 0u);
  EXPECT_TRUE(bus.hasNewData());
  EXPECT_EQ(script->count("pollData"), 2u);
  EXPECT_EQ(bus.readNewestFrame().timestamp, 1u);
}

// The parser refuses every name but the five; what is left to the factory is
// an interface value without a handler, as one added to the enumeration
// before its handler would be.
TEST(BusFactoryTest, AnInterfaceWithoutAHandlerIsRefused) {
  test::TempDir dir;
  StdoutCapture quiet;
  DriverConfiguration configuration(
      dir.write("driver.json", test::validConfiguration("Tarvo_Binary")));
  // Discards what parsing printed, so only the factory's error line is compared.
  quiet.take();
  configuration.communicationInterfaceName = "Tarvo_Binary_gen2";
  // A value outside the enumeration, which the parser itself never produces.
  configuration.communicationInterface = static_cast<CommunicationInterface>(99);
  StdoutCapture capture;
  try {
    Bus bus(configuration);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The exception names the interface by the name string from the configuration, not by its
    // numeric value.
    EXPECT_EQ(std::string(e.what()), "Unsupported communication interface: Tarvo_Binary_gen2");
  }
  EXPECT_EQ(plainLines(capture.take()),
            (std::vector<std::string>{
                "[tarvo_ERROR] Communication interface name was parsed without errors from the "
                "driver configuration file, however the communication interface handler "
                "implementation is not there yet."}));
}

}  // namespace
}  // namespace tarvo
