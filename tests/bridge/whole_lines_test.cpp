// Lines of different threads never break into each other: the library's
// log lines (its reader threads) beside the sample loop's report and
// print-request lines on standard output, and standard error beside them,
// as in a terminal, the journal or the development console, where both go
// to one pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/control_state.hpp"
#include "bridge/sample_processor.hpp"
#include "bridge/stderr_line.hpp"
#include "core/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The pipe holds all a test writes, so no writer ever waits for the reader
// halfway through a write.
constexpr int kPipeSize = 1 << 20;
constexpr int kLinesPerThread = 2000;

// Standard output and standard error (those named) redirected into one pipe
// that a thread of its own drains. A write(2) of at most PIPE_BUF bytes
// reaches a pipe whole, so as long as every line goes out in one write,
// every read ends at the end of a line.
class PipedStreams {
 public:
  explicit PipedStreams(std::vector<int> streams) : streams(std::move(streams)) {
    std::cout.flush();
    std::fflush(stdout);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETPIPE_SZ, kPipeSize) < kPipeSize) {
      throw std::runtime_error("cannot make a large pipe");
    }
    readEnd = ends[0];
    for (const int fd : this->streams) {
      saved.push_back(dup(fd));
      dup2(ends[1], fd);
    }
    close(ends[1]);
    reader = std::thread([this] {
      std::vector<char> buffer(kPipeSize);
      for (;;) {
        const ssize_t got = read(readEnd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        reads.emplace_back(buffer.data(), static_cast<std::size_t>(got));
      }
    });
  }
  ~PipedStreams() { restore(); }

  // Gives the streams back; returns what each read of the pipe got.
  std::vector<std::string> restore() {
    if (reader.joinable()) {
      std::fflush(stdout);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        dup2(saved[i], streams[i]);
        close(saved[i]);
      }
      reader.join();
      close(readEnd);
    }
    return reads;
  }

 private:
  std::vector<int> streams;
  std::vector<int> saved;
  int readEnd = -1;
  std::thread reader;
  std::vector<std::string> reads;
};

// std::cout's number format as it was, back after the test: the loop-rate
// report changes it for good.
class CoutFormatKept {
 public:
  CoutFormatKept() : flags(std::cout.flags()), precision(std::cout.precision()) {}
  ~CoutFormatKept() {
    std::cout.flags(flags);
    std::cout.precision(precision);
  }

 private:
  std::ios_base::fmtflags flags;
  std::streamsize precision;
};

std::vector<std::string> linesOf(const std::vector<std::string>& reads) {
  std::string all;
  for (const std::string& read : reads) all += read;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (start < all.size()) lines.push_back(all.substr(start));  // a last piece without its end
  return lines;
}

// The reads that do not end at the end of a line.
std::size_t readsEndingMidLine(const std::vector<std::string>& reads) {
  std::size_t count = 0;
  for (const std::string& read : reads) count += read.back() == '\n' ? 0 : 1;
  return count;
}

// Runs the bodies on threads of their own, all at once.
void runTogether(const std::vector<std::function<void()>>& bodies) {
  std::vector<std::thread> threads;
  for (const auto& body : bodies) threads.emplace_back(body);
  for (std::thread& thread : threads) thread.join();
}

const std::string kWarnLine =
    "[\x1b[38;2;255;127;0mtarvo\x1b[0m_\x1b[38;2;255;255;0mWARN\x1b[0m] Ignoring packet from "
    "unexpected source: 127.0.0.3 (expected: 127.0.0.2)";
const std::string kInfoLine =
    "[\x1b[38;2;255;127;0mtarvo\x1b[0m_\x1b[38;2;135;206;250mINFO\x1b[0m] Sensor in CONFIG state";
const std::string kDesiredLine = "Set to desired output: 0.50 -1.25 2.00 0.00 0.00 3.50";

bool digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A number in fixed notation with two digits after the point.
bool fixedTwo(std::string text) {
  if (!text.empty() && text[0] == '-') text.erase(0, 1);
  const std::size_t point = text.find('.');
  return point != std::string::npos && digits(text.substr(0, point)) &&
         text.size() - point == 3 && digits(text.substr(point + 1));
}

// The words of `line` when they are separated by single blanks, else none.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  std::string joined;
  for (std::string word; in >> word;) {
    joined += (result.empty() ? "" : " ") + word;
    result.push_back(word);
  }
  return joined == line ? result : std::vector<std::string>{};
}

// "Loop rate: R Hz (N iterations in Ss)", R and S in fixed notation.
bool loopRateLine(const std::string& line) {
  const std::vector<std::string> w = words(line);
  return w.size() == 8 && w[0] == "Loop" && w[1] == "rate:" && fixedTwo(w[2]) && w[3] == "Hz" &&
         w[4].size() > 1 && w[4][0] == '(' && digits(w[4].substr(1)) && w[5] == "iterations" &&
         w[6] == "in" && w[7].size() > 2 && w[7].compare(w[7].size() - 2, 2, "s)") == 0 &&
         fixedTwo(w[7].substr(0, w[7].size() - 2));
}

// "Offset: " and six numbers in fixed notation.
bool offsetLine(const std::string& line) {
  const std::vector<std::string> w = words(line);
  return w.size() == 7 && w[0] == "Offset:" &&
         std::all_of(w.begin() + 1, w.end(), [](const std::string& n) { return fixedTwo(n); });
}

// The sample loop as the service runs it, a report every 5.1 s and, after
// the first report, a print request in every iteration.
void sampleLoop() {
  ftbridge::ControlState control;
  ftbridge::SampleProcessor processor({1, 2, 3, 4, 5, 6});
  const Clock::time_point start{};
  ftbridge::LoopRateReporter reporter(start);
  for (int i = 1; i <= kLinesPerThread; ++i) {
    if (i > 1) control.set_output({0.5, -1.25, 2.0, 0.0, 0.0, 3.5});
    reporter.countIteration();
    processor.process({2, 1, 3, 5, 4, 6}, control, std::cout);
    reporter.report(start + std::chrono::milliseconds(5100) * i, std::cout);
  }
}

TEST(WholeLines, LibraryLinesAndTheLoopReportNeverBreakIntoEachOther) {
  CoutFormatKept format;
  PipedStreams piped({STDOUT_FILENO});
  runTogether({[] {
                 for (int i = 0; i < kLinesPerThread; ++i)
                   tarvo::logWarn("Ignoring packet from unexpected source: 127.0.0.3 (expected: "
                                  "127.0.0.2)");
               },
               [] {
                 for (int i = 0; i < kLinesPerThread; ++i) tarvo::logInfo("Sensor in CONFIG state");
               },
               sampleLoop});
  const std::vector<std::string> reads = piped.restore();
  const std::vector<std::string> lines = linesOf(reads);

  int warn = 0, info = 0, reports = 0, desired = 0, offsets = 0, other = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == kWarnLine) {
      ++warn;
    } else if (line == kInfoLine) {
      ++info;
    } else if (loopRateLine(line)) {
      ++reports;
      // The report's own empty line comes with it, never another's line.
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].empty()) << line;
      ++i;
    } else if (line == kDesiredLine) {
      ++desired;
    } else if (offsetLine(line)) {
      ++offsets;
    } else {
      ++other;
      ADD_FAILURE() << "a broken line: " << testing::PrintToString(line);
    }
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(warn, kLinesPerThread);
  EXPECT_EQ(info, kLinesPerThread);
  EXPECT_EQ(reports, kLinesPerThread);
  EXPECT_EQ(desired, kLinesPerThread - 1);
  EXPECT_EQ(offsets, kLinesPerThread - 1);
  EXPECT_EQ(readsEndingMidLine(reads), 0u) << reads.size() << " reads";
}

TEST(WholeLines, StandardErrorLinesBesideStandardOutputInOnePipeStayWhole) {
  PipedStreams piped({STDOUT_FILENO, STDERR_FILENO});
  runTogether({[] {
                 for (int i = 0; i < kLinesPerThread; ++i) tarvo::logInfo("Sensor in CONFIG state");
               },
               [] {
                 for (int i = 0; i < kLinesPerThread; ++i)
                   ftbridge::stderr_line("XML-RPC settings server on port ", 20202, " stopped: ",
                                         "Address already in use");
               },
               [] {
                 for (int i = 0; i < kLinesPerThread; ++i) {
                   errno = ENOENT;
                   ftbridge::stderr_system_error_line("init_serialport: Unable to open port");
                 }
               }});
  const std::vector<std::string> reads = piped.restore();
  const std::vector<std::string> lines = linesOf(reads);
  const std::vector<std::string> expected = {
      kInfoLine, "XML-RPC settings server on port 20202 stopped: Address already in use",
      "init_serialport: Unable to open port: No such file or directory"};
  std::vector<int> counts(expected.size(), 0);
  for (const std::string& line : lines) {
    bool known = false;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (line == expected[k]) {
        ++counts[k];
        known = true;
      }
    }
    if (!known) ADD_FAILURE() << "a broken line: " << testing::PrintToString(line);
  }
  EXPECT_EQ(counts, std::vector<int>(expected.size(), kLinesPerThread));
  EXPECT_EQ(readsEndingMidLine(reads), 0u) << reads.size() << " reads";
}

}  // namespace
