// The serial link against a sensor that behaves like a real one: noisy
// frames at the fastest rates, a sync-valued temperature, replies that come
// late while frames keep streaming, and a sensor that vanishes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "binary_handler_fixture.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace protocol_test {
namespace {

using namespace std::chrono_literals;

constexpr int FASTEST_SUBMODE = 15;  // 3840 Hz
constexpr float SYNC_VALUED_TEMPERATURE = 21.25f;
const std::string FRAME_BYTES("\xAA\x00\x0A\x11\x22", 5);
// Whole frames the sensor sends after each command before its reply, by its
// own order of bytes rather than by the machine's timing.
constexpr std::uint64_t FRAMES_BEFORE_REPLY = 5;

void makeRealistic(newer_sensor::PtyNewerSensor& sensor, int appMode) {
  newer_sensor::FrameContent content = sensor.model().frameContent();
  content.wrench = tarvo::Wrench{1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f};
  content.temperature = SYNC_VALUED_TEMPERATURE;
  sensor.model().setFrameContent(content);
  newer_sensor::StreamMisbehaviour noisy;
  noisy.wrenchNoise = 0.5f;
  sensor.setStreamMisbehaviour(noisy);
  sensor.model().setRegister(3, 1, static_cast<std::uint32_t>(appMode));
  sensor.model().setRegister(4, 1, FASTEST_SUBMODE);
}

struct ReplyCase {
  const char* name;
  int appMode;
  newer_sensor::ReplyTiming timing;
  std::string prefix;
};

class ReplyWhileStreamingTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyWhileStreamingTest, ConfigTransitionFindsTheReplyAmongTheFrames) {
  const ReplyCase& c = GetParam();
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  newer_sensor::PtyNewerSensor& sensor = *fixture.sensor;
  makeRealistic(sensor, c.appMode);
  sensor.model().setRegister(1, 2, 2);  // left in RUN: it streams
  ASSERT_TRUE(eventually([&] { return sensor.framesSent() > 200; }));
  sensor.model().setReplyPrefix(c.prefix);
  newer_sensor::ReplyTiming timing = c.timing;
  timing.framesFirst = FRAMES_BEFORE_REPLY;
  sensor.setReplyTiming(timing);

  const std::uint64_t framesBefore = sensor.framesWrittenWhole();
  testing::internal::CaptureStdout();
  const bool result = fixture.handler->transitionToConfigState();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(result) << joined(lines);
  EXPECT_EQ(sensor.model().state(), newer_sensor::SensorState::Config);
  // Frames did come with the reply, and they held line feeds and sync bytes.
  EXPECT_GE(sensor.framesWrittenWhole(), framesBefore + FRAMES_BEFORE_REPLY);
  EXPECT_GT(sensor.frameBytesSentEqualTo(0x0A), 0u);
  EXPECT_GT(sensor.frameBytesSentEqualTo(0xAA), 0u);
  EXPECT_GT(sensor.frameBytesSentEqualTo(0xAB), 0u);
}

newer_sensor::ReplyTiming after(std::chrono::milliseconds delay) {
  newer_sensor::ReplyTiming timing;
  timing.delay = delay;
  return timing;
}

newer_sensor::ReplyTiming splitAfter(std::size_t bytes, std::chrono::milliseconds gap) {
  newer_sensor::ReplyTiming timing;
  timing.splitAt = bytes;
  timing.splitDelay = gap;
  return timing;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyWhileStreamingTest,
    ::testing::Values(ReplyCase{"CompactAfter30ms", 0, after(30ms), ""},
                      ReplyCase{"ExtendedAfter30ms", 2, after(30ms), ""},
                      ReplyCase{"CompactAfter50ms", 0, after(50ms), ""},
                      ReplyCase{"ExtendedAfter50ms", 2, after(50ms), ""},
                      ReplyCase{"CompactAfter500ms", 0, after(500ms), ""},
                      ReplyCase{"ExtendedAfter500ms", 2, after(500ms), ""},
                      // Frame bytes, then "wh,0" and 30 ms later ",1\n".
                      ReplyCase{"CompactSplitBehindFrameBytes", 0, splitAfter(5 + 4, 30ms), FRAME_BYTES},
                      ReplyCase{"ExtendedSplitBehindFrameBytes", 2, splitAfter(5 + 4, 30ms), FRAME_BYTES}),
    [](const auto& info) { return std::string(info.param.name); });

class RealisticDriverTest : public ::testing::TestWithParam<int> {};

// Construction meets a sensor left in RUN, the tare's CONFIG step and the
// deactivation meet a streaming sensor, and every reply comes 50 ms late.
TEST_P(RealisticDriverTest, RunsTheLifecycleAgainstAStreamingLateSensor) {
  ScratchDirectory directory;
  newer_sensor::PtyNewerSensor sensor;
  makeRealistic(sensor, GetParam());
  sensor.model().setRegister(1, 2, 2);
  sensor.setReplyTiming(after(50ms));
  NewerConfig values;
  values.comPort = sensor.slavePath();
  values.appMode = GetParam();
  values.appSubmode = FASTEST_SUBMODE;
  values.baudrate = 2000000;
  const std::string path = directory.file("tarvo_binary.json");
  writeConfigFile(path, values);

  testing::internal::CaptureStdout();
  bool configured = false;
  bool active = false;
  bool deactivated = false;
  std::string thrown;
  tarvo::SensorFrame frame;
  try {
    tarvo::TarvoDriver driver(path);
    configured = driver.configure();
    driver.tare();
    active = driver.activate();
    frame = driver.readFrameFromStream();
    deactivated = driver.deactivate();
    driver.shutdown();
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(thrown, "") << joined(lines);
  EXPECT_TRUE(configured && active && deactivated) << joined(lines);
  EXPECT_EQ(frame.temperature, SYNC_VALUED_TEMPERATURE);
  EXPECT_EQ(countLines(lines, error("Failed to transition sensor to CONFIG state")), 0u) << joined(lines);
  EXPECT_EQ(sensor.model().state(), newer_sensor::SensorState::Config);
}

// At 3840 Hz a pause of 400 ms, as a loaded machine can cause, leaves the
// driver streaming; a sensor that stays away still ends it.
TEST_P(RealisticDriverTest, AShortPauseOfTheSensorIsNoInterruption) {
  ScratchDirectory directory;
  newer_sensor::PtyNewerSensor sensor;
  makeRealistic(sensor, GetParam());
  NewerConfig values;
  values.comPort = sensor.slavePath();
  values.appMode = GetParam();
  values.appSubmode = FASTEST_SUBMODE;
  const std::string path = directory.file("tarvo_binary.json");
  writeConfigFile(path, values);

  testing::internal::CaptureStdout();
  std::string duringPause;
  std::string afterStop;
  {
    tarvo::TarvoDriver driver(path);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.activate());
    const auto readFor = [&](std::chrono::milliseconds span, std::string& thrown) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (thrown.empty() && std::chrono::steady_clock::now() < end) {
        try {
          driver.readFrameFromBuffer();
        } catch (const std::exception& error) {
          thrown = error.what();
        }
        std::this_thread::sleep_for(2ms);
      }
    };
    readFor(1000ms, duringPause);
    // The sensor times the pause itself, so a late wake-up of this thread
    // cannot stretch it.
    sensor.pauseStream(400ms);
    readFor(1900ms, duringPause);
    sensor.model().setRegister(1, 2, 1);  // and now stays away
    readFor(20s, afterStop);
    driver.shutdown();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(duringPause, "") << joined(lines);
  EXPECT_EQ(afterStop, "Driver experienced a fatal error that could not be resolved");
}

INSTANTIATE_TEST_SUITE_P(AppModes, RealisticDriverTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 2 ? "Extended" : "Compact"; });

class RealisticStreamTest : public ::testing::TestWithParam<int> {};

// Noisy frames with a sync-valued temperature at 3840 Hz, every 50th frame
// losing a byte and every 70th gaining one: the reader stays with the stream.
TEST_P(RealisticStreamTest, ReaderKeepsUpWithDamageAtTheFastestRate) {
  NewerConfig config;
  config.appMode = GetParam();
  BinaryHandlerFixture fixture(config);
  ASSERT_TRUE(fixture.open());
  newer_sensor::PtyNewerSensor& sensor = *fixture.sensor;
  makeRealistic(sensor, GetParam());
  newer_sensor::StreamMisbehaviour damaged;
  damaged.wrenchNoise = 0.5f;
  damaged.dropByteEvery = 50;
  damaged.insertByteEvery = 70;
  sensor.setStreamMisbehaviour(damaged);

  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  sensor.model().setRegister(1, 2, 2);
  const bool arrived = fixture.bus.waitFor(2000, 60s);
  sensor.model().setRegister(1, 2, 1);
  std::this_thread::sleep_for(100ms);
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(arrived) << fixture.bus.size() << " frames";

  const std::vector<std::uint32_t> intact = sensor.goodTimestamps();
  std::size_t next = 0;
  for (const auto& frame : fixture.bus.snapshot()) {
    while (next < intact.size() && intact[next] != frame.timestamp) {
      ++next;
    }
    ASSERT_LT(next, intact.size()) << "published frame " << frame.timestamp << " was not sent whole";
    ++next;
    EXPECT_EQ(frame.temperature, SYNC_VALUED_TEMPERATURE);
  }
  EXPECT_GT(countLines(lines, warn("Lost synchronization, resynchronizing...")), 0u);
}

INSTANTIATE_TEST_SUITE_P(AppModes, RealisticStreamTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 2 ? "Extended" : "Compact"; });

TEST(SensorHangUp, ReaderEndsInsteadOfSpinning) {
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->vanish();
  // The thread ends by itself with its line within two waits; streaming
  // stays flagged until stopped. Capturing once, so no line slips past.
  std::this_thread::sleep_for(5s);
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(countLines(lines, error("read() error in processFrames: the port hung up")), 1u)
      << joined(lines);
  EXPECT_TRUE(fixture.handler->isStreaming());
  testing::internal::CaptureStdout();
  fixture.handler->stopStreaming();
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace protocol_test
