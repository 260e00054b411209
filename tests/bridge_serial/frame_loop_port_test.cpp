// The legacy frame loop on a simulated sensor's pseudo-terminal, where the
// port itself misbehaves.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "bridge_serial/serial_port.hpp"
#include "legacy_frame_source.hpp"
#include "thread_cpu.hpp"

namespace {

// An adapter unplugged while the loop streams: the port hangs up and answers
// every read at once with nothing. The loop ends with the lines of a stream
// that stopped, without reading on in a busy loop until the time-out.
TEST(FrameLoopOnAPort, PortThatHangsUpEndsTheLoopWithoutSpinning) {
  legacy_sim::LegacyFrameSource sensor(500.0, true);
  testing::internal::CaptureStderr();
  const int port = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
  ASSERT_GE(port, 0);
  int controller[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, controller), 0);
  ftbridge_serial::ControlState control;
  std::ostringstream log;
  ftbridge_serial::FrameLoop loop(control, 3, log, port, controller[0]);
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    legacy_sim::Step hangUp;
    hangUp.kind = legacy_sim::Step::Kind::HangUp;
    sensor.enqueue(hangUp);
  });
  const double cpuBefore = threadCpuSeconds();
  const int status = loop.run();
  const double cpu = threadCpuSeconds() - cpuBefore;
  unplug.join();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("Frame synced with 0xAA header\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Read frame header from serial port failed! Exiting...\n"),
            std::string::npos)
      << errors;
  // Reading until the 10 s time-out costs seconds of CPU; ending costs none.
  EXPECT_LT(cpu, 1.0);
  release_serial_port(port);
  close(controller[0]);
  close(controller[1]);
}

}  // namespace
