// The legacy port routines against a simulated sensor on a pseudo-terminal.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_serial/serial_port.hpp"
#include "child_process.hpp"
#include "legacy_frame_source.hpp"
#include "thread_cpu.hpp"

namespace {

using legacy_sim::LegacyFrameSource;
using legacy_sim::Step;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

Step raw(std::vector<std::uint8_t> bytes) {
  Step s;
  s.kind = Step::Kind::Raw;
  s.bytes = std::move(bytes);
  return s;
}

// The steps go out in one write once the check has set the port up (its
// flush drops what came before): every byte the check reads is there when
// it reads, however late the sensor's thread runs.
void sendOnceThePortIsSetUp(LegacyFrameSource& sensor, const std::vector<Step>& steps) {
  Step setUp;
  setUp.kind = Step::Kind::AwaitFlush;
  setUp.count = 1;
  setUp.seconds = 30.0;
  std::vector<Step> burst{setUp};
  burst.insert(burst.end(), steps.begin(), steps.end());
  sensor.enqueueBurst(burst);
}

// 0 when a process without root opens `path` at once, else the open's errno.
int openWithoutRoot(const char* path) {
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(255);
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InitSerialport, SetsUpRawModeWithShortReadTimeout) {
  LegacyFrameSource sensor(500.0, false);
  const int fd = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B460800));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B460800));
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & PARENB, 0u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the port is read blocking";

  // A read without data returns after about 0.1 s.
  char byte;
  const auto start = steady_clock::now();
  EXPECT_EQ(read(fd, &byte, 1), 0);
  EXPECT_GE(secondsSince(start), 0.05);
  EXPECT_LT(secondsSince(start), 2.0);
  close(fd);
}

// A child started while the port is open keeps neither the port nor its
// lock: once given back, the port opens again while the child still runs (a
// lock the child kept would refuse it, root or not).
TEST(InitSerialport, ChildStartedWhileThePortIsOpenDoesNotKeepIt) {
  LegacyFrameSource sensor(500.0, false);
  const int fd = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
  ASSERT_GE(fd, 0);
  const std::map<int, std::string> ours = {{fd, child_process::ownDescriptorTargets().at(fd)}};
  child_process::SleepingChild child;
  ASSERT_TRUE(child.started()) << std::strerror(child.spawnError());
  EXPECT_TRUE(child_process::sharedWith(child.pid(), ours).empty());
  release_serial_port(fd);

  testing::internal::CaptureStderr();
  const int again = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_GE(again, 0) << messages;
  EXPECT_TRUE(child.running());
  if (again >= 0) release_serial_port(again);
}

// A pseudo-terminal keeps its exclusive-use flag after the last close, where
// a USB port forgets it; a port the service has closed must open again
// without root at once (its own reopen after the port check does so). Its
// own pty here, without the sensor double that clears the flag behind it.
TEST(CheckPort, GivesTheExclusiveUseBackWhenItCloses) {
  int master = -1;
  int slave = -1;
  char name[64] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(fchmod(slave, 0666), 0) << std::strerror(errno);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_port(name, 1.0));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(openWithoutRoot(name), 0) << "the port check left " << name << " in exclusive use";

  const int fd = init_serialport(name, kSensorBaudRate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(openWithoutRoot(name), EBUSY) << "an open port is in exclusive use";
  release_serial_port(fd);
  EXPECT_EQ(openWithoutRoot(name), 0);
  close(slave);
  close(master);
}

// A pseudo-terminal as it is, opened by the test only: nothing clears its
// exclusive-use flag but the program that set it.
struct RawPty {
  RawPty() {
    char path[64] = {};
    ok = openpty(&master, &slave, path, nullptr, nullptr) == 0 && fchmod(slave, 0666) == 0;
    name = path;
  }
  ~RawPty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok = false;
  int master = -1;
  int slave = -1;
  std::string name;
};

struct HeldPortExit {
  const char* name;
  // Runs in a child process that holds the port and is to end in it.
  void (*body)();
  int status;
  const char* message;
};

const HeldPortExit kHeldPortExits[] = {
    {"ReadByteFails", [] { read_byte(); }, 1,
     "read_byte() from serial port failed! Exiting...\n"},
    {"ExitWhileHeld", [] { std::exit(1); }, 1, ""},
    {"EndsNormally", [] {}, 0, ""},
};

void PrintTo(const HeldPortExit& c, std::ostream* out) { *out << c.name; }

class HeldPortExitTest : public testing::TestWithParam<HeldPortExit> {};

// However the process ends while it holds the port, the port opens at once
// afterwards for a process without root.
TEST_P(HeldPortExitTest, GivesThePortBack) {
  const HeldPortExit& c = GetParam();
  RawPty pty;
  ASSERT_TRUE(pty.ok) << std::strerror(errno);
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(errors[1], STDERR_FILENO);
    hold_serial_port(init_serialport(pty.name.c_str(), kSensorBaudRate));
    if (serial_port < 0) _exit(254);
    c.body();
    std::exit(0);
  }
  close(errors[1]);
  std::string messages;
  char chunk[256];
  ssize_t got = 0;
  while ((got = read(errors[0], chunk, sizeof chunk)) > 0) messages.append(chunk, got);
  close(errors[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << messages;
  EXPECT_EQ(messages, c.message);
  EXPECT_EQ(openWithoutRoot(pty.name.c_str()), 0) << "the exit left the port in exclusive use";
}

INSTANTIATE_TEST_SUITE_P(Exits, HeldPortExitTest, testing::ValuesIn(kHeldPortExits),
                         [](const testing::TestParamInfo<HeldPortExit>& info) {
                           return std::string(info.param.name);
                         });

// A port that hangs up during its check (the adapter unplugged) answers
// every read at once with nothing: the check ends with false instead of
// reading on in a busy loop until its limit.
TEST(CheckPort, HungUpPortEndsTheCheckWithoutSpinning) {
  LegacyFrameSource sensor(500.0, false);
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Step hangUp;
    hangUp.kind = Step::Kind::HangUp;
    sensor.enqueue(hangUp);
  });
  testing::internal::CaptureStderr();
  const double cpuBefore = threadCpuSeconds();
  const bool valid = check_port(sensor.slavePath().c_str(), kPortCheckLimitSeconds);
  const double cpu = threadCpuSeconds() - cpuBefore;
  unplug.join();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(valid);
  // Spinning until the limit costs seconds of CPU; waiting costs nearly none.
  EXPECT_LT(cpu, 1.0);
  EXPECT_EQ(serial_port, -1);
}

TEST(InitSerialport, MissingDeviceGivesSystemErrorLine) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_serialport("/nonexistent/ttyUSB7", kSensorBaudRate), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "init_serialport: Unable to open port: No such file or directory\n");
}

TEST(InitSerialport, NotATerminalGivesAttributeError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_serialport("/dev/null", kSensorBaudRate), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("init_serialport: Couldn't get term attributes: "));
}

TEST(ReadByte, ReturnsTheNextByte) {
  LegacyFrameSource sensor(500.0, false);
  serial_port = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
  ASSERT_GE(serial_port, 0);
  sensor.enqueue(raw({0x42, 0x17}));
  ASSERT_TRUE(sensor.waitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(read_byte(), 0x42);
  EXPECT_EQ(read_byte(), 0x17);
  close(serial_port);
  serial_port = -1;
}

TEST(ReadByteDeathTest, SilenceEndsTheProcess) {
  // The threadsafe style runs the binary again, which only the kernel can do
  // for its own programs; under an emulator the child is forked instead.
  const bool emulated = std::getenv("FTBRIDGE_TEST_EMULATOR") != nullptr;
  GTEST_FLAG_SET(death_test_style, emulated ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        LegacyFrameSource sensor(500.0, false);
        serial_port = init_serialport(sensor.slavePath().c_str(), kSensorBaudRate);
        read_byte();
      },
      testing::ExitedWithCode(1), "read_byte\\(\\) from serial port failed! Exiting...\n");
}

TEST(CheckPort, StreamingSensorIsValid) {
  LegacyFrameSource sensor(500.0, true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check_port(sensor.slavePath().c_str(), kPortCheckLimitSeconds));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("Opened port " + sensor.slavePath() +
                                  " and check for valid frame\n"));
  EXPECT_EQ(serial_port, -1) << "the port is closed again";
}

TEST(CheckPort, SilentPortFailsAfterTheLimit) {
  LegacyFrameSource sensor(500.0, false);
  const auto start = steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_port(sensor.slavePath().c_str(), 2.0));
  testing::internal::GetCapturedStderr();
  // Whole wall-clock seconds: between one and a bit over two seconds.
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 6.0);
  EXPECT_EQ(serial_port, -1);
}

TEST(CheckPort, SyncByteInsideAFrameIsSkippedAndTheSearchGoesOn) {
  LegacyFrameSource sensor(200.0, false);
  // A stray sync byte, half a frame mis-aligned, then good frames.
  auto frame = legacy_sim::makeFrame({});
  std::vector<std::uint8_t> bytes(frame.begin() + 10, frame.end());
  bytes.insert(bytes.begin(), 0xAA);
  Step good;
  good.count = 50;
  sendOnceThePortIsSetUp(sensor, {raw(bytes), good});
  testing::internal::CaptureStderr();
  const bool valid = check_port(sensor.slavePath().c_str(), kPortCheckLimitSeconds);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(valid);
  EXPECT_THAT(err, HasSubstr("Skipping incomplete frame\n"));
}

TEST(CheckPort, GarbageAndBadChecksumsAreNotValid) {
  LegacyFrameSource sensor(200.0, false);
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) {
    Step bad;
    bad.kind = Step::Kind::BadCrc;
    bad.count = 5;
    steps.push_back(bad);
    Step junk;
    junk.kind = Step::Kind::Garbage;
    junk.count = 50;
    steps.push_back(junk);
  }
  sendOnceThePortIsSetUp(sensor, steps);
  testing::internal::CaptureStderr();
  const bool valid = check_port(sensor.slavePath().c_str(), 2.0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(valid);
  EXPECT_THAT(err, HasSubstr("Skipping incomplete frame\n"));
}

TEST(CheckPort, MissingDeviceIsNotValid) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_port("/nonexistent/ttyUSB3", kPortCheckLimitSeconds));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              Not(HasSubstr("Opened port")));
}

}  // namespace
