/*
 * Checks the exact bytes each logging function writes to standard output: a coloured tag, a
 * coloured level name, a reset, a blank, the message unchanged and a newline. The driver logger
 * colours the message itself by default, writes it plain when told not to, and ends it with a
 * reset either way. A forked child reopens standard output onto a file and checks that each line
 * is already there before the process ends.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>

#include "core/log.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using test::StdoutCapture;

const std::string ESC = "\x1b";
// The bytes every line starts with: "[", the coloured tarvo, a reset and "_", then the level.
const std::string TAG = "[" + ESC + "[38;2;255;127;0mtarvo" + ESC + "[0m_";
const std::string RESET = ESC + "[0m";

// write is called with message, and its whole output must equal expected.
struct LogCase {
  const char* name;
  void (*write)(const std::string&);
  std::string message;
  std::string expected;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// logDriver takes a second argument, so these wrappers fit the one-argument pointer that LogCase
// holds.
void driverGreen(const std::string& m) { logDriver(m); }
void driverPlain(const std::string& m) { logDriver(m, false); }

class LogLineTest : public testing::TestWithParam<LogCase> {};

TEST_P(LogLineTest, WritesTheExactBytes) {
  StdoutCapture capture;
  GetParam().write(GetParam().message);
  EXPECT_EQ(capture.take(), GetParam().expected);
}

// An empty message still yields the tag, "] " and a newline; MessageKeptUnchanged shows that
// newlines, escapes and format specifiers pass through verbatim.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    testing::Values(
        LogCase{"Error", logError, "Failed to read sensor metadata",
                TAG + ESC + "[38;2;255;0;0mERROR" + RESET + "] Failed to read sensor metadata\n"},
        LogCase{"Warn", logWarn, "Data buffer is empty",
                TAG + ESC + "[38;2;255;255;0mWARN" + RESET + "] Data buffer is empty\n"},
        LogCase{"Info", logInfo, "Taring completed",
                TAG + ESC + "[38;2;135;206;250mINFO" + RESET + "] Taring completed\n"},
        LogCase{"Driver", driverGreen, "TarvoDriver in ACTIVE state",
                TAG + "DRIVER" + RESET + "] " + ESC + "[38;2;85;170;85mTarvoDriver in ACTIVE state" +
                    RESET + "\n"},
        LogCase{"DriverWithoutGreen", driverPlain, "Sensor driver activated successfully",
                TAG + "DRIVER" + RESET + "] Sensor driver activated successfully" + RESET + "\n"},
        LogCase{"EmptyError", logError, "", TAG + ESC + "[38;2;255;0;0mERROR" + RESET + "] \n"},
        LogCase{"EmptyWarn", logWarn, "", TAG + ESC + "[38;2;255;255;0mWARN" + RESET + "] \n"},
        LogCase{"EmptyInfo", logInfo, "", TAG + ESC + "[38;2;135;206;250mINFO" + RESET + "] \n"},
        LogCase{"EmptyDriver", driverGreen, "",
                TAG + "DRIVER" + RESET + "] " + ESC + "[38;2;85;170;85m" + RESET + "\n"},
        LogCase{"EmptyDriverWithoutGreen", driverPlain, "", TAG + "DRIVER" + RESET + "] " + RESET + "\n"},
        LogCase{"MessageKeptUnchanged", logInfo, "two\nlines \x1b[1m bold\t%s%d",
                TAG + ESC + "[38;2;135;206;250mINFO" + RESET + "] two\nlines \x1b[1m bold\t%s%d\n"}),
    [](const testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// With the colours stripped, each line reads as "[tarvo_LEVEL] message".
TEST(LogLineTest, ReadsAsTagBlankAndMessageWithoutColours) {
  StdoutCapture capture;
  logWarn("Data buffer is empty");
  logDriver("TarvoDriver in FINALIZED state");
  EXPECT_EQ(test::withoutColours(capture.take()),
            "[tarvo_WARN] Data buffer is empty\n[tarvo_DRIVER] TarvoDriver in FINALIZED state\n");
}

// The service reopens standard output onto its log file; every line must land
// there at once, without waiting for the process to end.
TEST(LogLineTest, FollowsStandardOutputReopenedOntoAFileAndFlushesEachLine) {
  test::TempDir dir;
  const std::string logPath = (dir.path / "hgn_debug_output.txt").string();
  const std::string markerPath = (dir.path / "marker").string();
  // Flushed before fork so output still buffered in the parent is not written a second time by the
  // child.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 makes the parent's WEXITSTATUS check fail when the reopen fails.
    if (std::freopen(logPath.c_str(), "w", stdout) == nullptr) {
      _exit(2);
    }
    logInfo("Start");
    logDriver("Sensor driver activated successfully", false);
    // Read the file back before exiting: the lines must already be there.
    std::ifstream in(logPath, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Hands what the child read back to the parent, which compares it after the child has exited.
    std::ofstream marker(markerPath, std::ios::binary);
    marker << content.str();
    marker.close();
    // _exit skips the stdio flush at exit, so the file holds only what the logger had already
    // flushed.
    _exit(0);
  }
  int status = 0;
  // The status checks require the child to have exited normally with 0 before the marker is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream marker(markerPath, std::ios::binary);
  std::stringstream seen;
  seen << marker.rdbuf();
  EXPECT_EQ(seen.str(), TAG + ESC + "[38;2;135;206;250mINFO" + RESET + "] Start\n" + TAG +
                            "DRIVER" + RESET + "] Sensor driver activated successfully" + RESET +
                            "\n");
}

}  // namespace
}  // namespace tarvo
