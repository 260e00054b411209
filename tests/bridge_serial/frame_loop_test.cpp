// The legacy frame loop over descriptors: a stream written into a pipe, the
// controller's side a socket pair, a clock that runs on once the stream is
// drained.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/rtde_client.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "legacy_frame_source.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& stream, const legacy_sim::Frame& frame) {
  stream.insert(stream.end(), frame.begin(), frame.end());
}

legacy_sim::Frame frameWith(float fx, std::uint32_t timestamp) {
  legacy_sim::FrameContent content;
  content.wrench = {fx, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  content.timestamp = timestamp;
  return legacy_sim::makeFrame(content);
}

struct LoopRun {
  int status = 0;
  std::vector<double> firstValues;  // y' = -fx of each package, in order
  std::string errors;
  // With a configuration under way at the start: the loop's passes (clock
  // readings) while it lasted, and how long it lasted.
  int passesWhileConfiguring = 0;
  std::chrono::steady_clock::duration configuring{};
};

double doubleAt(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// `configuring`: a configure_sensor call holds the port this long from the start.
LoopRun runOver(const Bytes& stream,
                std::chrono::milliseconds configuring = std::chrono::milliseconds(0)) {
  int port[2];
  int controller[2];
  EXPECT_EQ(pipe(port), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, controller), 0);
  EXPECT_EQ(write(port[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  close(port[1]);
  ftbridge_serial::ControlState control;
  control.filter_enabled.store(0);
  std::ostringstream log;
  const int drained = port[0];
  LoopRun run;
  ftbridge_serial::FrameLoop loop(control, 3, log, port[0], controller[0],
                                  [&run, &control, drained,
                                   now = std::chrono::steady_clock::time_point{}]() mutable {
                                    if (control.configuring.load() != 0) ++run.passesWhileConfiguring;
                                    int waiting = 0;
                                    ioctl(drained, FIONREAD, &waiting);
                                    if (waiting == 0) now += std::chrono::seconds(11);
                                    return now;
                                  });
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  std::thread configureSensor;
  if (configuring.count() > 0) {
    control.configuring.store(1);
    configureSensor = std::thread([&] {
      std::this_thread::sleep_for(configuring);
      control.configuring.store(0);
      run.configuring = std::chrono::steady_clock::now() - start;
    });
  }
  run.status = loop.run();
  if (configureSensor.joinable()) configureSensor.join();
  run.errors = testing::internal::GetCapturedStderr();
  shutdown(controller[0], SHUT_WR);
  std::uint8_t package[ftbridge::kRtdeDataPackageSize];
  while (read(controller[1], package, sizeof package) == static_cast<ssize_t>(sizeof package)) {
    EXPECT_EQ(package[3], 3);
    run.firstValues.push_back(doubleAt(package + 4 + 8));
  }
  close(port[0]);
  close(controller[0]);
  close(controller[1]);
  return run;
}

TEST(FrameLoop, SendsEveryGoodFrameAfterTheSyncFrameAndEndsWithTheStream) {
  Bytes stream = {0x00, 0x13};
  for (int i = 0; i < 4; ++i) append(stream, frameWith(static_cast<float>(i), 1000u * i));
  const LoopRun run = runOver(stream);
  EXPECT_EQ(run.status, 1);
  // The first frame gives synchronisation and is not sent; the last is sent
  // once more when the read at the end of the stream finds it unchanged.
  EXPECT_EQ(run.firstValues, (std::vector<double>{-1.0, -2.0, -3.0, -3.0}));
  EXPECT_NE(run.errors.find("Frame synced with 0xAA header\n"), std::string::npos);
  EXPECT_NE(run.errors.find("Read frame from serial port failed while synched!\n"),
            std::string::npos);
  EXPECT_NE(run.errors.find("Read frame header from serial port failed! Exiting...\n"),
            std::string::npos);
}

TEST(FrameLoop, NoByteAfterABadFrameEndsTheLoopInsteadOfTheProcess) {
  legacy_sim::Frame bad = frameWith(1.0f, 0);
  bad[36] ^= 0xFF;
  Bytes stream;
  append(stream, bad);
  const LoopRun run = runOver(stream);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.firstValues.empty());
  EXPECT_NE(run.errors.find("read_byte() from serial port failed! Exiting...\n"),
            std::string::npos);
}

// While configure_sensor holds the port the loop neither reads nor spins:
// every pass sleeps, so it makes at most one pass per millisecond. Then it
// searches again and bridges the stream.
TEST(FrameLoop, WaitsWithoutSpinningWhileTheSensorIsConfigured) {
  Bytes stream;
  for (int i = 0; i < 3; ++i) append(stream, frameWith(static_cast<float>(i), 1000u * i));
  const LoopRun run = runOver(stream, std::chrono::milliseconds(200));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.firstValues, (std::vector<double>{-1.0, -2.0, -2.0}));
  const auto lasted = std::chrono::ceil<std::chrono::milliseconds>(run.configuring).count();
  EXPECT_GT(run.passesWhileConfiguring, 0);
  EXPECT_LE(run.passesWhileConfiguring, lasted + 2);
}

}  // namespace
