/*
 * Exercises the binary handler's streaming reader against the fixture's sensor. The tests cover
 * damaged byte streams and which frames survive them, the decoded values of one frame, frames that
 * arrive in pieces, a resynchronising search that runs out of bytes, bursts, silence after
 * stopStreaming, signals that interrupt the wait, and a wait that fails. Frames come from the
 * sensor model's encoders and are stamped 1000 + 100·n, so the published timestamps show exactly
 * which frames got through. Stdout is captured from startStreaming to stopStreaming so that sync
 * warnings can be counted next to the handler's CRC error count.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "binary_handler_fixture.hpp"
#include "newer_sensor/newer_sensor_model.hpp"

namespace protocol_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Frames whose only byte equal to a sync byte is their first, so that the
// byte-by-byte search meets no false start inside them.
Bytes cleanFrame(bool extended, std::uint32_t timestamp) {
  // Fixed content, so the decoding test can compare each field it reads back.
  newer_sensor::FrameContent content;
  content.wrench = tarvo::Wrench{1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f};
  content.temperature = 30.0f;
  content.acceleration = tarvo::Vector3{0.25f, 0.5f, 9.75f};
  content.angularRate = tarvo::Vector3{-0.125f, 1.0f, 2.0f};
  // Only the status is varied. Each value changes the encoded bytes, and the first frame that
  // comes out clean is returned.
  for (std::uint16_t status = 0;; ++status) {
    content.status = status;
    Bytes frame = extended ? newer_sensor::encodeExtendedFrame(timestamp, content)
                           : newer_sensor::encodeCompactFrame(timestamp, content);
    bool clean = true;
    // The search starts at index 1 because byte 0 is the frame's own sync byte.
    for (std::size_t i = 1; i < frame.size(); ++i) {
      clean = clean && frame[i] != 0xAA && frame[i] != 0xAB;
    }
    if (clean) {
      return frame;
    }
  }
}

void append(Bytes& stream, const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }

// Frame n is stamped 1000 + 100·n; for example, frame 3 gets 1300 and the leading fragment's frame
// 0 gets 1000.
std::uint32_t stamp(int frameNumber) { return 1000u + 100u * static_cast<std::uint32_t>(frameNumber); }

std::vector<std::uint32_t> stamps(std::initializer_list<int> frameNumbers) {
  std::vector<std::uint32_t> result;
  for (int n : frameNumbers) {
    result.push_back(stamp(n));
  }
  return result;
}

// One way of damaging a stream of frames 1 to 10 and what the reader makes of it.
struct StreamCase {
  std::string name;
  bool extended;
  std::function<Bytes(bool extended)> build;
  std::vector<std::uint32_t> published;
  int syncWarnings;
  std::uint32_t crcErrors;
};

// Both ends are included, so frames(e, 1, 10) gives ten frames.
Bytes frames(bool extended, int from, int to) {
  Bytes stream;
  for (int n = from; n <= to; ++n) {
    append(stream, cleanFrame(extended, stamp(n)));
  }
  return stream;
}

class StreamDamageTest : public ::testing::TestWithParam<StreamCase> {};

// The whole stream is injected before streaming starts, and FIONREAD is polled until every byte
// sits unread on the descriptor. The reader therefore starts with the complete damaged stream
// waiting.
TEST_P(StreamDamageTest, PublishesEveryGoodFrameOnceAndInOrder) {
  NewerConfig values;
  values.appMode = GetParam().extended ? 2 : 0;
  BinaryHandlerFixture fixture(values);
  ASSERT_TRUE(fixture.open());
  const Bytes stream = GetParam().build(GetParam().extended);
  // The largest case, ten 61-byte frames, is 610 bytes.
  ASSERT_LT(stream.size(), 4000u);
  fixture.sensor->inject(stream);
  const int fd = fixture.handler->descriptor();
  ASSERT_TRUE(eventually([&] {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(stream.size());
  }));

  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  const bool arrived = fixture.bus.waitFor(GetParam().published.size(), 10s);
  // The extra pause lets any surplus publication land before the counts are compared.
  std::this_thread::sleep_for(100ms);  // nothing more may come
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(arrived) << joined(lines);

  std::vector<std::uint32_t> published;
  for (const auto& frame : fixture.bus.snapshot()) {
    published.push_back(frame.timestamp);
  }
  EXPECT_EQ(published, GetParam().published);
  // newFrameCount must match the frames stored, so each publication counts exactly once.
  EXPECT_EQ(fixture.bus.newFrameCount, GetParam().published.size());
  EXPECT_EQ(countLines(lines, warn("Lost synchronization, resynchronizing...")),
            static_cast<std::size_t>(GetParam().syncWarnings))
      << joined(lines);
  EXPECT_EQ(fixture.handler->getCrcErrorCount(), GetParam().crcErrors);
}

// The stream opens with the last 20 bytes of frame 0. In the compact layout that starts 17 bytes
// into a 37-byte frame.
Bytes midFrameStart(bool extended) {
  const Bytes first = cleanFrame(extended, stamp(0));
  Bytes stream(first.end() - 20, first.end());
  append(stream, frames(extended, 1, 10));
  return stream;
}

// Flips every bit of the final byte of frame 3. For compact frames that is index 110.
Bytes badCrcInThird(bool extended) {
  Bytes stream = frames(extended, 1, 10);
  const std::size_t size = extended ? 61 : 37;
  stream[3 * size - 1] ^= 0xFF;
  return stream;
}

// Overwrites the first byte of frame 3 (compact index 74) with a value that is neither sync byte.
Bytes wrongSyncInThird(bool extended) {
  Bytes stream = frames(extended, 1, 10);
  const std::size_t size = extended ? 61 : 37;
  stream[2 * size] = 0x55;
  return stream;
}

// Inserts five stray bytes between frames 3 and 4.
Bytes garbageAfterThird(bool extended) {
  Bytes stream = frames(extended, 1, 3);
  append(stream, Bytes{0x00, 0x11, 0x22, 0x33, 0x44});
  append(stream, frames(extended, 4, 10));
  return stream;
}

// Damages the second-to-last byte of frames 4, 5 and 6, for example compact indices 146, 183 and
// 220.
Bytes badCrcsInARow(bool extended) {
  Bytes stream = frames(extended, 1, 10);
  const std::size_t size = extended ? 61 : 37;
  for (int n : {4, 5, 6}) {
    stream[static_cast<std::size_t>(n) * size - 2] ^= 0x5A;
  }
  return stream;
}

// Builds six kinds of damage for each of the two layouts and names each case by its kind with the
// layout appended.
std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  for (bool extended : {false, true}) {
    const std::string layout = extended ? "Extended" : "Compact";
    auto name = [&](const std::string& what) { return what + layout; };
    cases.push_back({name("Clean"), extended, [](bool e) { return frames(e, 1, 10); },
                     stamps({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0, 0});
    // The first step meets no sync byte; the search, starting at the next
    // byte, finds frame 1, which is not published; frame 2 is the first
    // one published.
    cases.push_back({name("StartsMidFrame"), extended, midFrameStart,
                     stamps({2, 3, 4, 5, 6, 7, 8, 9, 10}), 1, 0});
    // A failed CRC drops only that frame and is counted, and no sync warning is printed.
    cases.push_back({name("BadCrc"), extended, badCrcInThird,
                     stamps({1, 2, 4, 5, 6, 7, 8, 9, 10}), 0, 1});
    // Three failed CRCs in a row are counted one by one, and synchronisation is still kept.
    cases.push_back({name("BadCrcsInARow"), extended, badCrcsInARow,
                     stamps({1, 2, 3, 7, 8, 9, 10}), 0, 3});
    // A wrong sync byte loses sync even though the CRC matches; frame 4
    // restores it unpublished.
    cases.push_back({name("WrongSync"), extended, wrongSyncInThird,
                     stamps({1, 2, 5, 6, 7, 8, 9, 10}), 1, 0});
    // The search finds frame 4 right after the garbage; it is not published.
    cases.push_back({name("Garbage"), extended, garbageAfterThird,
                     stamps({1, 2, 3, 5, 6, 7, 8, 9, 10}), 1, 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamDamageTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return info.param.name; });

// The parameter chooses the layout: true means application mode 2, false means mode 1. The model's
// register 3, index 1, is set to the same mode value that configureSensorOperation writes there.
class FrameReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  FrameReaderTest() : fixture(configFor(GetParam())) {
    fixture.sensor->model().setRegister(3, 1, GetParam() ? 2 : 1);
  }
  static NewerConfig configFor(bool extended) {
    NewerConfig values;
    values.appMode = extended ? 2 : 1;
    return values;
  }
  BinaryHandlerFixture fixture;
};

// A compact frame carries no acceleration or angular rate, so those fields are read back as zero.
TEST_P(FrameReaderTest, PublishesTheDecodedFrame) {
  ASSERT_TRUE(fixture.open());
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->inject(cleanFrame(GetParam(), 4242));
  const bool arrived = fixture.bus.waitFor(1, 10s);
  fixture.handler->stopStreaming();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  const tarvo::SensorFrame frame = fixture.bus.snapshot().front();
  EXPECT_EQ(frame.timestamp, 4242u);
  EXPECT_EQ(frame.wrench.fx, 1.0f);
  EXPECT_EQ(frame.wrench.tz, -6.0f);
  EXPECT_EQ(frame.temperature, 30.0f);
  EXPECT_EQ(frame.acceleration.z, GetParam() ? 9.75f : 0.0f);
  EXPECT_EQ(frame.angularRate.x, GetParam() ? -0.125f : 0.0f);
}

// Ten bytes are sent first and left for 150 ms. Nothing may be published and no sync warning may
// appear until the remaining bytes complete the frame.
TEST_P(FrameReaderTest, PartialFrameWaitsForTheRest) {
  ASSERT_TRUE(fixture.open());
  const Bytes frame = cleanFrame(GetParam(), 77);
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->inject(Bytes(frame.begin(), frame.begin() + 10));
  std::this_thread::sleep_for(150ms);
  const std::size_t early = fixture.bus.size();
  fixture.sensor->inject(Bytes(frame.begin() + 10, frame.end()));
  const bool arrived = fixture.bus.waitFor(1, 10s);
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(early, 0u);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(fixture.bus.snapshot().front().timestamp, 77u);
  EXPECT_EQ(countLines(lines, warn("Lost synchronization, resynchronizing...")), 0u);
}

// Frame 3 loses its first byte, so after frames 1 and 2 the search finds no sync byte and runs out
// of data. Frames 4 and 5 come only after a pause. This differs from the wrong-sync stream case,
// where the frame found by the search is not published.
TEST_P(FrameReaderTest, SearchThatRunsDryResumesAtTheNextFrames) {
  ASSERT_TRUE(fixture.open());
  Bytes stream = frames(GetParam(), 1, 2);
  Bytes broken = cleanFrame(GetParam(), stamp(3));
  broken[0] = 0x00;
  append(stream, broken);
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->inject(stream);
  const bool firstTwo = fixture.bus.waitFor(2, 10s);
  std::this_thread::sleep_for(150ms);
  fixture.sensor->inject(frames(GetParam(), 4, 5));
  const bool all = fixture.bus.waitFor(4, 10s);
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(firstTwo && all) << joined(lines);
  std::vector<std::uint32_t> published;
  for (const auto& frame : fixture.bus.snapshot()) {
    published.push_back(frame.timestamp);
  }
  // Frame 4 restores synchronisation and, passing its CRC, is published.
  EXPECT_EQ(published, stamps({1, 2, 4, 5}));
  EXPECT_EQ(countLines(lines, warn("Lost synchronization, resynchronizing...")), 1u);
}

// The sensor sends its frames in bursts of 25 at 1600 Hz, the rate of submode 12. Every frame it
// reports as good must be published, in the same order, without any sync warning.
TEST_P(FrameReaderTest, BurstsFromTheSensorArriveWhole) {
  ASSERT_TRUE(fixture.open());
  newer_sensor::StreamMisbehaviour bursts;
  bursts.burstSize = 25;
  fixture.sensor->setStreamMisbehaviour(bursts);
  fixture.sensor->model().setRegister(4, 1, 12);  // 1600 Hz
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->model().setRegister(1, 2, 2);  // RUN: the sensor starts sending
  const bool arrived = fixture.bus.waitFor(200, 20s);
  // Writing 1 to register 1, index 2, stops the sensor's stream.
  fixture.sensor->model().setRegister(1, 2, 1);
  // Everything the sensor sent before it stopped is read before streaming stops.
  const bool stopped = eventually([&] { return !fixture.sensor->streaming(); });
  // The result is not checked here, because the comparison below shows any shortfall.
  fixture.bus.waitFor(fixture.sensor->goodTimestamps().size());
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(stopped);
  std::vector<std::uint32_t> published;
  for (const auto& frame : fixture.bus.snapshot()) {
    published.push_back(frame.timestamp);
  }
  EXPECT_EQ(published, fixture.sensor->goodTimestamps());
  EXPECT_EQ(countLines(lines, warn("Lost synchronization, resynchronizing...")), 0u) << joined(lines);
}

// The sensor keeps streaming at 3840 Hz for 200 ms after stopStreaming returns. The bus size must
// not change during that time, and isStreaming must be false afterwards.
TEST_P(FrameReaderTest, NothingIsPublishedAfterStopReturns) {
  ASSERT_TRUE(fixture.open());
  fixture.sensor->model().setRegister(4, 1, 15);  // 3840 Hz
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  fixture.sensor->model().setRegister(1, 2, 2);
  const bool arrived = fixture.bus.waitFor(50, 20s);
  fixture.handler->stopStreaming();
  const std::size_t atStop = fixture.bus.size();
  std::this_thread::sleep_for(200ms);
  const std::size_t later = fixture.bus.size();
  fixture.sensor->model().setRegister(1, 2, 1);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(later, atStop);
  EXPECT_FALSE(fixture.handler->isStreaming());
}

// An empty handler makes SIGUSR1 interrupt the reader's wait instead of ending the process.
// sa_flags stays zero.
void ignoreSignal(int) {}

TEST_P(FrameReaderTest, InterruptedWaitDoesNotEndTheReader) {
  ASSERT_TRUE(fixture.open());
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  // Twenty signals, 5 ms apart, go to the reader thread. A frame sent afterwards must still
  // arrive, and no "select() error" line may appear.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(fixture.handler->readerThread().native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  fixture.sensor->inject(cleanFrame(GetParam(), 99));
  const bool arrived = fixture.bus.waitFor(1, 10s);
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  // The previous disposition is restored so that later tests do not inherit the empty handler.
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(arrived) << joined(lines);
  EXPECT_EQ(fixture.bus.snapshot().front().timestamp, 99u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("select() error"), std::string::npos) << line;
  }
}

// With its descriptor closed, the reader's wait fails with EBADF. It logs one error, and
// isStreaming still reads true 300 ms later, until stopStreaming runs. The last line must be the
// stop message.
TEST_P(FrameReaderTest, FailingWaitEndsTheReaderWithItsError) {
  ASSERT_TRUE(fixture.open());
  testing::internal::CaptureStdout();
  fixture.handler->startStreaming();
  // The port's descriptor goes away under the reader.
  const int fd = fixture.handler->descriptor();
  ::close(fd);
  std::this_thread::sleep_for(300ms);
  const bool stillFlagged = fixture.handler->isStreaming();
  fixture.handler->stopStreaming();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(stillFlagged);
  EXPECT_EQ(countLines(lines, error(std::string("select() error in processFrames: ") + std::strerror(EBADF))), 1u)
      << joined(lines);
  EXPECT_EQ(lines.back(), info("Data streaming has been stopped"));
  fixture.handler->forgetDescriptor();
}

// Each test runs once with the compact and once with the extended layout.
INSTANTIATE_TEST_SUITE_P(Layouts, FrameReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Extended" : "Compact"; });

}  // namespace
}  // namespace protocol_test
