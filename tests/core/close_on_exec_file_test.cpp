/*
 * Checks that the configuration parser and writeFileText hold their file through a descriptor
 * marked close-on-exec, and that readFileText and writeFileText move whole text and report files
 * that do not open. The two descriptor tests use a named pipe, so the code under test blocks with
 * the file still open. While it waits, the test lists /proc/self/fd to find that descriptor and
 * samples its flag before feeding or draining the pipe, since the code closes the file once the
 * pipe is served. Each wait gives up after BOUND.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/close_on_exec_file.hpp"
#include "core/driver_configuration.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Upper limit for every polling loop, so a parser that never opens the file fails the test instead
// of hanging it.
constexpr auto BOUND = 30s;

// This process's descriptors on `path` other than `own`, as the kernel lists them.
std::vector<int> descriptorsOn(const std::filesystem::path& path, int own) {
  std::vector<int> found;
  std::error_code error;
  // If /proc/self/fd cannot be listed, the error form yields no entries and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    // Entries in /proc/self/fd are named by descriptor number.
    const int number = std::stoi(entry.path().filename().string());
    // A descriptor's link names the file it was opened on, so a match is any descriptor on the
    // pipe except the test's own end.
    if (!linkError && target == path && number != own) {
      found.push_back(number);
    }
  }
  return found;
}

// The descriptor the code under test holds on `path` once it has opened it,
// -1 when none appears within the bound.
int awaitDescriptorOn(const std::filesystem::path& path, int own) {
  for (const auto deadline = Clock::now() + BOUND; Clock::now() < deadline;) {
    const std::vector<int> found = descriptorsOn(path, own);
    // Only a single foreign descriptor counts as the one under test; zero means it is not open
    // yet.
    if (found.size() == 1) {
      return found.front();
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The writer's end of a named pipe, opened once a reader has opened its end.
int openWriterOnceRead(const std::filesystem::path& fifo) {
  for (const auto deadline = Clock::now() + BOUND; Clock::now() < deadline;) {
    // A non-blocking write open of a FIFO fails while no reader has it open, so retrying polls for
    // the parser's open without blocking the test.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = fcntl(fd, F_GETFL);
      // Blocking again, so writeAll waits for pipe space instead of getting partial or failed
      // writes.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t from = 0; from < text.size();) {
    const ssize_t written = ::write(fd, text.data() + from, text.size() - from);
    if (written < 0 && errno == EINTR) continue;
    // ASSERT in a void helper only returns from the helper, leaving the failure recorded.
    ASSERT_GT(written, 0) << std::strerror(errno);
    from += static_cast<std::size_t>(written);
  }
}

std::string readAll(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of data, which comes only after every writer has closed.
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// The configuration is a named pipe: the parser waits for its text with the
// file open, and the test looks at that descriptor meanwhile.
TEST(CloseOnExecFileTest, TheConfigurationIsReadThroughACloseOnExecDescriptor) {
  test::StdoutCapture capture;
  test::TempDir dir;
  const std::filesystem::path fifo = dir.path / "driver.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The parser runs on another thread because it blocks reading the pipe until the test writes and
  // closes it.
  auto parsed = std::async(std::launch::async, [&] {
    return DriverConfiguration(fifo.string()).communicationInterfaceName;
  });
  const int writer = openWriterOnceRead(fifo);
  ASSERT_GE(writer, 0) << "the parser never opened the file";
  const int held = awaitDescriptorOn(fifo, writer);
  // Sampled before writing, because after the text and end of file arrive the parser closes its
  // descriptor.
  const bool flagged = held >= 0 && closeOnExec(held);
  // Closing the writer gives the parser end of file, which lets its read finish.
  writeAll(writer, test::validConfiguration("Tarvo_Socket"));
  ::close(writer);
  EXPECT_EQ(parsed.get(), "Tarvo_Socket");
  ASSERT_GE(held, 0);
  EXPECT_TRUE(flagged);
}

TEST(CloseOnExecFileTest, AWrittenFileIsHeldThroughACloseOnExecDescriptor) {
  test::TempDir dir;
  const std::filesystem::path fifo = dir.path / "runtime.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Non-blocking, so opening the read end does not wait for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // More than a pipe holds: the writer waits for the reader with the file open.
  const std::string text(1 << 20, 'x');
  auto written = std::async(std::launch::async, [&] { return writeFileText(fifo.string(), text); });
  const int held = awaitDescriptorOn(fifo, reader);
  const bool flagged = held >= 0 && closeOnExec(held);
  // Blocking reads let readAll wait for the rest of the data until the writer closes, rather than
  // stopping early when the pipe is momentarily empty.
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  const std::string got = readAll(reader);
  ::close(reader);
  EXPECT_TRUE(written.get());
  EXPECT_EQ(got.size(), text.size());
  EXPECT_EQ(got, text);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(flagged);
}

TEST(CloseOnExecFileTest, WhatIsWrittenReadsBackWhole) {
  test::TempDir dir;
  const std::string path = (dir.path / "copy.json").string();
  std::string text;
  for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line) + "\n";
  {
    // A longer existing content checks that the write truncates instead of overwriting in place.
    std::ofstream(path) << "an older, longer content that the write empties first";
  }
  ASSERT_TRUE(writeFileText(path, text));
  std::string back;
  ASSERT_TRUE(readFileText(path, back));
  EXPECT_EQ(back, text);
}

TEST(CloseOnExecFileTest, AFileThatDoesNotOpenFails) {
  test::TempDir dir;
  std::string text;
  EXPECT_FALSE(readFileText((dir.path / "missing.json").string(), text));
  // Writing fails when the parent directory does not exist.
  EXPECT_FALSE(writeFileText((dir.path / "no-such-folder" / "copy.json").string(), "{}"));
}

}  // namespace
}  // namespace tarvo
