// Request-driven streaming and the monitoring thread of both EtherCAT handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "ethercat_test_support.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::Sample;
using ethercat_slave::SimulatedEtherCatNetwork;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::countLines;
using ethercat_test::HandlerRig;
using tarvo::CoeCommunicationInterfaceHandler;
using tarvo::CoeGen0CommunicationInterfaceHandler;
using Clock = std::chrono::steady_clock;

// The network and the configuration file share this name, so the handler opens the port of the
// simulated sensor.
constexpr const char* kInterface = "lo";
// Long enough for the stream thread to serve a request even under the thread sanitizer.
constexpr std::chrono::milliseconds kServeTime{500};

template <typename Handler>
class Streaming {
 public:
  // Takes a handler through opening, CONFIG and sensor configuration. `&&` skips the later steps
  // once one fails, leaving `ready` false. The run transition is left to toRun, so a test can set
  // up the simulated sensor first.
  Streaming(Generation generation, const std::string& interfaceName, const std::string& params)
      : sensor(generation), network(kInterface, {&sensor}), config(interfaceName, kInterface, params) {
    CapturedOutput quiet;
    rig = std::make_unique<HandlerRig<Handler>>(config.path);
    ready = rig->handler->openCommunication() && rig->handler->transitionToConfigState() &&
            rig->handler->configureSensorOperation();
  }

  Handler& handler() { return *rig->handler; }
  bool toRun() {
    CapturedOutput quiet;
    return handler().transitionToRunState();
  }
  // Requests one sample and waits (bounded) for the queue to reach `count` frames.
  bool pollFor(std::size_t count) {
    handler().pollData();
    // `count` is the total number of frames expected so far, not the number added by this poll, so
    // the second poll of a test waits for 2.
    return rig->waitFor([this, count] { return rig->frames.size() >= count; });
  }
  tarvo::SensorFrame back() {
    // The stream thread appends frames concurrently, so reading the last one needs the rig's
    // mutex.
    std::lock_guard<std::mutex> lock(rig->mutex);
    return rig->frames.back().frame;
  }

  SimulatedEtherCatSensor sensor;
  SimulatedEtherCatNetwork network;
  ConfigFile config;
  std::unique_ptr<HandlerRig<Handler>> rig;
  bool ready = false;
};

using Gen0Streaming = Streaming<CoeGen0CommunicationInterfaceHandler>;
using GenAStreaming = Streaming<CoeCommunicationInterfaceHandler>;

// Acceleration y and z of the angular rate keep Sample's defaults; the tests check only the fields
// set here.
Sample testSample() {
  Sample sample;
  sample.status = 0x01;
  const float wrench[6] = {10.0f, -20.0f, 30.0f, -1.0f, 2.0f, -3.0f};
  for (int i = 0; i < 6; ++i) sample.wrench[i] = wrench[i];
  sample.temperature = 27.5f;
  sample.acceleration[0] = 1.0f;
  sample.acceleration[2] = -1.0f;
  sample.angularRate[0] = 180.0f;
  sample.angularRate[1] = 90.0f;
  return sample;
}

TEST(CoeStreamingTest, Gen0FramesOnRequestWithUnitsAndHostTimestamps) {
  Gen0Streaming s(Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params());
  ASSERT_TRUE(s.ready);
  s.sensor.setSample(testSample());
  ASSERT_TRUE(s.toRun());
  CapturedOutput output;
  const auto started = Clock::now();
  s.handler().startStreaming();
  // startStreaming blocks for its settling pause of 0.5 s (checked with 50 ms of slack) and queues
  // no frame by itself.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(450));  // settling pause
  EXPECT_EQ(0u, s.rig->queued());

  ASSERT_TRUE(s.pollFor(1));
  const tarvo::SensorFrame first = s.back();
  // Status byte 0x01 becomes 4, 1 g becomes 9.80665 m/s² and 180 °/s becomes π rad/s, the same
  // conversions as the direct image decode.
  EXPECT_EQ(4, first.status);
  EXPECT_FLOAT_EQ(10.0f, first.wrench.fx);
  EXPECT_FLOAT_EQ(-3.0f, first.wrench.tz);
  EXPECT_FLOAT_EQ(27.5f, first.temperature);
  EXPECT_FLOAT_EQ(9.80665f, first.acceleration.x);
  EXPECT_FLOAT_EQ(-9.80665f, first.acceleration.z);
  EXPECT_NEAR(3.14159, first.angularRate.x, 1e-5);
  EXPECT_NEAR(1.570796, first.angularRate.y, 1e-5);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(s.pollFor(2));
  const tarvo::SensorFrame second = s.back();
  // Generation 0 stamps frames with host microseconds. The 100 ms sleep between polls must show as
  // at least 90000 µs, which leaves 10 ms of slack.
  EXPECT_GE(second.timestamp - first.timestamp, 90000u);  // microseconds of host time
  s.handler().stopStreaming();
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Waiting 0.5s for sensor to stabilize..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Streaming data ..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Starting EtherCAT monitoring thread..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped"));
}

TEST(CoeStreamingTest, Gen0TimestampsRestartWithEveryStreamThread) {
  Gen0Streaming s(Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params());
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(s.pollFor(1));
  const std::uint32_t late = s.back().timestamp;
  // Stamps count from the start of the stream thread. After about 400 ms the stamp is at least
  // 100000 µs, and after stopping and starting again the next stamp is smaller.
  EXPECT_GE(late, 100000u);  // generous: the thread may start late under a sanitizer
  s.handler().stopStreaming();
  s.handler().startStreaming();
  ASSERT_TRUE(s.pollFor(2));
  EXPECT_LT(s.back().timestamp, late);
  s.handler().stopStreaming();
}

TEST(CoeStreamingTest, GenAFramesCarryTheSensorsOwnTimestamp) {
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 4));
  ASSERT_TRUE(s.ready);
  Sample sample = testSample();
  sample.status = 0x0102;
  s.sensor.setSample(sample);
  // The simulated sensor clock starts at 4000000000, which still fits in 32 bits. Each stamp must
  // equal that value plus a multiple of 7, which shows it comes from the image and not from the
  // host.
  s.sensor.setSensorClock(4000000000u, 7);
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  ASSERT_TRUE(s.pollFor(1));
  const tarvo::SensorFrame frame = s.back();
  s.handler().stopStreaming();
  EXPECT_EQ(0x0102, frame.status);
  EXPECT_FLOAT_EQ(30.0f, frame.wrench.fz);
  EXPECT_GE(frame.timestamp, 4000000000u);
  EXPECT_EQ(0u, (frame.timestamp - 4000000000u) % 7);
  EXPECT_FLOAT_EQ(1.0f, frame.acceleration.x);  // copied, not converted
  EXPECT_FLOAT_EQ(180.0f, frame.angularRate.x);
}

TEST(CoeStreamingTest, GenAForcesAndTorquesOnlyZeroesMotion) {
  // Mode 0 makes the stream decode forces and torques only: the wrench survives while motion
  // fields read zero.
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(0, 4));
  ASSERT_TRUE(s.ready);
  s.sensor.setSample(testSample());
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  ASSERT_TRUE(s.pollFor(1));
  const tarvo::SensorFrame frame = s.back();
  s.handler().stopStreaming();
  EXPECT_FLOAT_EQ(10.0f, frame.wrench.fx);
  EXPECT_FLOAT_EQ(0.0f, frame.acceleration.x);
  EXPECT_FLOAT_EQ(0.0f, frame.angularRate.x);
}

TEST(CoeStreamingTest, MonitoringCountsExchangesWithoutQueueingFrames) {
  // Sub-mode 28: 1600 Hz, so the monitoring cycle is 6.25 ms.
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 28));
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  // Monitoring exchanges raise newFrameCount without pushing frames. At a 6.25 ms cycle, ten
  // exchanges take roughly 63 ms.
  EXPECT_TRUE(s.rig->waitFor([&] { return s.rig->newFrameCount >= 10; }));
  s.handler().stopStreaming();
  EXPECT_EQ(0u, s.rig->queued());
  EXPECT_GE(s.sensor.exchangeCount(), 10);
}

TEST(CoeStreamingTest, RequestsWaitTwentyMillisecondsAndMonitoringTwo) {
  // Sub-mode 0: the monitoring thread exchanges once a second.
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 0));
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  // Cleared after the run transition, so only the receives made while streaming are checked.
  s.network.clearTimedCalls();
  CapturedOutput quiet;
  s.handler().startStreaming();
  EXPECT_TRUE(s.rig->waitFor([&] { return s.rig->newFrameCount >= 1; }));
  for (std::size_t frames = 1; frames <= 3; ++frames) {
    ASSERT_TRUE(s.pollFor(frames));
  }
  s.handler().stopStreaming();
  int requested = 0;
  int monitoring = 0;
  for (const soem_standin::TimedCall& call : s.network.timedCalls()) {
    // While streaming, the only timed calls are process data receives. Requested exchanges wait
    // 20000 µs and monitoring exchanges wait 2000 µs; nothing else is allowed.
    ASSERT_EQ("ecx_receive_processdata", call.function);
    requested += call.timeoutUs == 20000 ? 1 : 0;
    monitoring += call.timeoutUs == 2000 ? 1 : 0;
    EXPECT_TRUE(call.timeoutUs == 20000 || call.timeoutUs == 2000) << call.timeoutUs;
  }
  // Three polls give exactly three requested receives and three queued frames. The earlier wait
  // for newFrameCount ≥ 1 happens before any poll, so it guarantees at least one monitoring
  // receive.
  EXPECT_EQ(3, requested);
  EXPECT_EQ(3u, s.rig->queued());
  EXPECT_GE(monitoring, 1);
}

TEST(CoeStreamingTest, InputOnlySlaveStreamsWithWorkingCounterOne) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  sensor.removeOutputs();
  sensor.setSample(testSample());
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams(2, 28));
  CapturedOutput output;
  HandlerRig<CoeCommunicationInterfaceHandler> rig(config.path);
  ASSERT_TRUE(rig.handler->openCommunication() && rig.handler->transitionToConfigState() &&
              rig.handler->configureSensorOperation() && rig.handler->transitionToRunState());
  rig.handler->startStreaming();
  rig.handler->pollData();
  EXPECT_TRUE(rig.waitFor([&] { return !rig.frames.empty(); }));
  // Both the requested exchange and a monitoring exchange must count with an expected working
  // counter of 1.
  EXPECT_TRUE(rig.waitFor([&] { return rig.newFrameCount >= 1; }));
  rig.handler->stopStreaming();
  // A complete exchange with only inputs reaches the expected counter of 1, so no time-out warning
  // appears.
  EXPECT_EQ(0, countLines(output.take(), "WARN", "Slave timed out", false));
}

TEST(CoeStreamingTest, ShortWorkingCounterWarnsAndQueuesNothing) {
  struct Case {
    int wkc;
    const char* warn;
  } cases[] = {{1, "Slave timed out, buffer not updated (wkc: 1, expectedWKC: 3)"},
               {0, "Slave timed out, buffer not updated (wkc: 0, expectedWKC: 3)"},
               {-1, "Slave timed out, buffer not updated (wkc: -1, expectedWKC: 3)"}};
  for (const Case& c : cases) {
    GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 28));
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.toRun());
    CapturedOutput output;
    s.handler().startStreaming();
    s.sensor.forceWorkingCounter(c.wkc);
    // Every exchange from here on is short. Only the monitoring thread
    // exchanges before the poll, one exchange after another: once a later
    // one has begun, the full one that may have been in flight is counted.
    const int forcedFrom = s.sensor.exchangeCount();
    ASSERT_TRUE(s.rig->waitFor([&] { return s.sensor.exchangeCount() > forcedFrom; }));
    {
      std::lock_guard<std::mutex> lock(s.rig->mutex);
      // Reset under the mutex only after the short exchanges have begun, so any count that follows
      // could only come from a short exchange.
      s.rig->newFrameCount = 0;
    }
    s.handler().pollData();
    // Gives the stream thread time to serve the poll made with the short counter.
    std::this_thread::sleep_for(kServeTime);
    EXPECT_EQ(0u, s.rig->counted());  // short monitoring exchanges are not counted either
    s.handler().stopStreaming();
    EXPECT_EQ(1, countLines(output.take(), "WARN", c.warn)) << c.wkc;
    EXPECT_EQ(0u, s.rig->queued());
  }
}

TEST(CoeStreamingTest, Gen0ShortWorkingCounterWarns) {
  Gen0Streaming s(Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params());
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput output;
  s.handler().startStreaming();
  // A counter of 2 falls short for generation 0 as well.
  s.sensor.forceWorkingCounter(2);
  s.handler().pollData();
  std::this_thread::sleep_for(kServeTime);
  s.sensor.clearForcedWorkingCounter();
  ASSERT_TRUE(s.pollFor(1));  // the next complete exchange gives a frame again
  s.handler().stopStreaming();
  EXPECT_EQ(1, countLines(output.take(), "WARN", "Slave timed out, buffer not updated"));
}

TEST(CoeStreamingTest, SlaveNotOperationalEndsTheStreamThreadAtOnce) {
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  ASSERT_TRUE(s.ready);
  {
    CapturedOutput quiet;
    // Takes slave 1 out of operation before streaming starts. The toRun call below brings it back
    // later.
    ASSERT_TRUE(s.handler().switchSlaveState(s.handler().getContext(), 1, 4, 5));
  }
  CapturedOutput output;
  s.handler().startStreaming();
  // isStreaming reports true right after starting, even though the stream thread will end on its
  // own.
  EXPECT_TRUE(s.handler().isStreaming());
  s.handler().pollData();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopping = Clock::now();
  s.handler().stopStreaming();
  // Stop returns within a second because the stream thread has already ended.
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1));
  const std::string text = output.take();
  // No monitoring thread was started, yet the stop line is still logged once and no frame is
  // queued.
  EXPECT_EQ(0, countLines(text, "INFO", "Starting EtherCAT monitoring thread..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped"));
  EXPECT_EQ(0u, s.rig->queued());
  EXPECT_FALSE(s.handler().isStreaming());

  // The request left pending is served by the next stream thread without a new poll.
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  // The poll made before the thread ended is served by the new thread, and no further pollData
  // call is needed.
  EXPECT_TRUE(s.rig->waitFor([&] { return !s.rig->frames.empty(); }));
  s.handler().stopStreaming();
}

TEST(CoeStreamingTest, StartingTwiceStartsOneStreamThread) {
  Gen0Streaming s(Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params());
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput output;
  const auto started = Clock::now();
  s.handler().startStreaming();
  s.handler().startStreaming();
  // Both calls block for the settling pause, about 1 s in all, and each logs its waiting and
  // streaming lines. Only the first starts the monitoring thread.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(950));
  ASSERT_TRUE(s.pollFor(1));
  s.handler().stopStreaming();
  s.handler().stopStreaming();  // not streaming: no line
  const std::string text = output.take();
  // Counts of two for the per-call lines against one for the monitoring and stop lines show the
  // second start reuses the running thread.
  EXPECT_EQ(2, countLines(text, "INFO", "Waiting 0.5s for sensor to stabilize..."));
  EXPECT_EQ(2, countLines(text, "INFO", "Streaming data ..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Starting EtherCAT monitoring thread..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped"));
}

TEST(CoeStreamingTest, RequestsDuringAnExchangeMakeOneMoreExchange) {
  // Sub-mode 0: the monitoring thread exchanges once a second, so requests decide the rest.
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 0));
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  // Each exchange takes 300 ms, which leaves a wide window for polls to land mid-exchange.
  s.sensor.setExchangeDelay(std::chrono::milliseconds(300));
  s.network.clearTimedCalls();
  CapturedOutput quiet;
  s.handler().startStreaming();
  s.handler().pollData();
  // The stream thread has taken the request once it is inside its exchange.
  const auto inRequestedExchange = [&] {
    for (const soem_standin::TimedCall& call : s.network.timedCalls()) {
      if (call.timeoutUs == 20000) return true;
    }
    return false;
  };
  // Bounded wait, so the test fails instead of hanging if the requested exchange never starts.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!inRequestedExchange() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(inRequestedExchange());
  s.handler().pollData();  // both land while an exchange runs: one request pending
  s.handler().pollData();
  EXPECT_TRUE(s.rig->waitFor([&] { return s.rig->frames.size() >= 2; }));
  // The extra 700 ms covers a third exchange if one were made. Only two frames are expected: one
  // for the first poll and one for the two polls that landed mid-exchange.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(2u, s.rig->queued());
  // Removing the delay keeps the stop from waiting out a slow exchange.
  s.sensor.setExchangeDelay(std::chrono::milliseconds(0));
  s.handler().stopStreaming();
}

TEST(CoeStreamingTest, StopReturnsWithinAboutOneMonitoringPeriod) {
  // Sub-mode 0: 10 Hz, so the monitoring thread sleeps a whole second per cycle.
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 0));
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput quiet;
  s.handler().startStreaming();
  ASSERT_TRUE(s.pollFor(1));
  const auto stopping = Clock::now();
  s.handler().stopStreaming();
  // The monitoring thread sleeps a whole second per cycle. The 5 s bound shows stop does not wait
  // for many cycles before returning.
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_FALSE(s.handler().isStreaming());
}

TEST(CoeStreamingTest, DestroyingAStreamingHandlerStopsItFirst) {
  GenAStreaming s(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 28));
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.toRun());
  CapturedOutput output;
  s.handler().startStreaming();
  ASSERT_TRUE(s.pollFor(1));
  // Destroying the handler while it streams stops streaming first, logs the stop line, and closes
  // the interface exactly once.
  s.rig->handler.reset();
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Data streaming has been stopped"));
  EXPECT_EQ(1, countLines(text, "INFO",
                          "[EtherCAT Master] EtherCAT interface has been closed successfully "));
  EXPECT_EQ(1, s.network.portsClosed());
}

}  // namespace
