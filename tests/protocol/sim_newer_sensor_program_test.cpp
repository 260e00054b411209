/*
 * Runs the standalone simulator program as a child process and drives it end to end. The child is
 * given a link path, a record file and a fixed wrench, and the test checks three things in turn.
 * First, the child prints a pseudo-terminal path and links it at the given path. Second, the
 * driver reads that wrench through the link. Third, after SIGTERM or SIGINT, the child exits with
 * status 0, removes the link and has recorded the driver's commands in order. SimulatorProcess
 * owns the child and the read end of its stdout pipe, and its destructor kills and reaps any child
 * that `stop` has not reaped.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "complete_lines.hpp"
#include "protocol_test_support.hpp"
#include "tarvo/tarvo_driver.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace protocol_test {
namespace {

// The standalone simulator, as the service's end-to-end tests start it.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's stdout goes into the pipe, and the child drops the read end it does not
    // use.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = {SIM_NEWER_SENSOR_PROGRAM};
    // Under an emulator the simulator, built for the same target, runs through it too.
    if (const char* emulator = std::getenv("FTBRIDGE_TEST_EMULATOR")) {
      // posix_spawn takes all[0] as a path without searching PATH, so the emulator becomes the
      // program run and the simulator its first argument.
      all.insert(all.begin(), emulator);
    }
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) {
      // These pointers point into `all`, which must stay alive until posix_spawn has returned.
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end was closed just before, so read returns 0 once the child exits
    // instead of blocking.
    output = out[0];
    if (spawned != 0) {
      // A failed spawn leaves pid at -1, so the destructor skips kill and waitpid.
      pid = -1;
    }
  }
  ~SimulatorProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ::close(output);
  }

  // The first line the program printed, waiting at most 10 s.
  std::string firstLine() {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      pollfd readable{output, POLLIN, 0};
      // The 10 s limit applies to each byte. Reading one byte at a time consumes nothing past the
      // newline, and a timeout, error or end of file returns whatever part of the line was read.
      if (poll(&readable, 1, 10000) <= 0 || ::read(output, &c, 1) != 1) {
        break;
      }
      line += c;
    }
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    return line;
  }

  // Sends `signal` and returns the exit status, or -1.
  int stop(int signal) {
    kill(pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Resetting pid keeps the destructor from killing a reaped process. A child ended by the
      // signal itself yields -1, so status 0 requires it to exit normally. On timeout pid stays
      // set, and the destructor sends SIGKILL.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

  pid_t pid = -1;

 private:
  int output = -1;
};

class SimulatorProgramTest : public ::testing::TestWithParam<int> {};

TEST_P(SimulatorProgramTest, ServesTheDriverThroughItsLinkUntilStopped) {
  ScratchDirectory directory;
  const std::string link = directory.file("ttyACM_sim");
  const std::string record = directory.file("commands.txt");
  SimulatorProcess simulator({"--link", link, "--record", record, "--wrench", "1.5,-2,3,0,0.25,-6",
                              "--product", "FT-Program"});
  ASSERT_GT(simulator.pid, 0);
  const std::string slave = simulator.firstLine();
  // rfind at position 0 is a starts-with test.
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  char target[256] = {};
  // readlink writes no terminator, so the zeroed buffer and the size minus one keep the string
  // terminated.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), slave);

  NewerConfig values;
  values.comPort = link;
  values.appSubmode = 9;
  const std::string config = directory.file("driver.json");
  writeConfigFile(config, values);
  tarvo::SensorFrame frame;
  testing::internal::CaptureStdout();
  {
    // The driver is destroyed at the block's end, before the captured output is collected.
    tarvo::TarvoDriver driver(config);
    driver.configure();
    driver.activate();
    frame = driver.readFrameFromStream();
    driver.shutdown();
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(containsInOrder(lines, {info("Sensor model FT-Program (SIM00042) with firmware version 2.4.1"),
                                      driver("TarvoDriver in ACTIVE state")}))
      << joined(lines);
  EXPECT_EQ(frame.wrench.fx, 1.5f);
  EXPECT_EQ(frame.wrench.fy, -2.0f);
  EXPECT_EQ(frame.wrench.ty, 0.25f);
  EXPECT_EQ(frame.wrench.tz, -6.0f);

  EXPECT_EQ(simulator.stop(GetParam()), 0);
  struct stat info;
  // lstat checks the link itself, so this fails only while the link remains.
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
  const auto commands = test_files::completeLines(record);
  ASSERT_GE(commands.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 6),
            (std::vector<std::string>{"wh,1,2,1", "rh,23,1,", "rh,24,1,", "rh,25,1,", "wh,3,1,0",
                                      "wh,4,1,9"}));
  // The last recorded command must equal the first.
  EXPECT_EQ(commands.back(), "wh,1,2,1");
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorProgramTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

}  // namespace
}  // namespace protocol_test
