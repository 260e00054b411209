/*
 * Tests the serial-port side of the binary handler. It covers open failures and their messages,
 * the raw terminal settings and speeds applied to the fixture's port, refusal of unlisted or
 * unsupported rates with the port closed again, double close, destruction, and reply reading
 * through readResponse and register exchanges. The fixture's sensor supplies the port path,
 * injects bytes and records the commands it receives. Captured output is compared line by line
 * after plainLines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "binary_handler_fixture.hpp"
#include "emulation.hpp"
#include "protocol/serial_port.hpp"

namespace protocol_test {
namespace {

using namespace std::chrono_literals;

// F_GETFD fails with EBADF only when nothing is open on fd, so any other failure still counts as
// open.
bool descriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string openedLine(const std::string& path, int fd) {
  return info("Port " + path + " (file descriptor " + std::to_string(fd) + ") has been opened successfully");
}

std::string closedLine(const std::string& path, int fd) {
  return info("Port " + path + " (file descriptor " + std::to_string(fd) + ") has been closed successfully");
}

// A path that does not exist gives two error lines. closeCommunication afterwards returns true and
// prints nothing, since no port was opened.
TEST(SerialPortTest, MissingDeviceIsReportedAndNothingIsClosed) {
  NewerConfig values;
  values.comPort = "/dev/does-not-exist-tarvo";
  BinaryHandlerFixture fixture(values, false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.handler->openCommunication());
  EXPECT_TRUE(fixture.handler->closeCommunication());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       error("/dev/does-not-exist-tarvo cannot be opened"),
                       error("Device not found, check if the device is connected properly")}));
}

// Using a regular file as a directory fails with ENOTDIR, whose system text is printed on the
// third line.
TEST(SerialPortTest, OtherOpenErrorsNameTheSystemText) {
  NewerConfig values;
  values.comPort = "/proc/self/status/not-a-directory";
  BinaryHandlerFixture fixture(values, false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.handler->openCommunication());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       error(values.comPort + " cannot be opened"),
                       error("Check if the device is connected properly and the port name is correct."),
                       error(std::string("Error message: ") + std::strerror(ENOTDIR))}));
}

// Checks raw mode: no canonical input, echo or signal keys; no software flow control or CR/NL
// translation; no output processing; and 8 data bits with no parity and one stop bit. VTIME 10 is
// one second in tenths, with VMIN 0, and the descriptor is left non-blocking.
TEST(SerialPortTest, PseudoTerminalOpensDespiteRefusingLowLatency) {
  BinaryHandlerFixture fixture;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fixture.handler->openCommunication());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  const int fd = fixture.handler->descriptor();
  EXPECT_EQ(lines, (std::vector<std::string>{openedLine(fixture.sensor->slavePath(), fd),
                                             info("Communication configured successfully")}));

  termios tty;
  ASSERT_EQ(tcgetattr(fd, &tty), 0);
  EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
  EXPECT_EQ(tty.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
  EXPECT_EQ(tty.c_oflag & OPOST, 0u);
  EXPECT_EQ(tty.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tty.c_cc[VTIME], 10);
  EXPECT_EQ(tty.c_cc[VMIN], 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

struct SpeedCase {
  std::int32_t baudrate;
  speed_t speed;
};

class SerialSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

// Rates above 460800 go through SKIP_UNDER_EMULATOR with kHighBaudRates.
TEST_P(SerialSpeedTest, SetsTheTerminalSpeed) {
  if (GetParam().baudrate > 460800) {
    SKIP_UNDER_EMULATOR(test_emulation::kHighBaudRates);
  }
  NewerConfig values;
  values.baudrate = GetParam().baudrate;
  BinaryHandlerFixture fixture(values);
  ASSERT_TRUE(fixture.open());
  termios tty;
  ASSERT_EQ(tcgetattr(fixture.handler->descriptor(), &tty), 0);
  EXPECT_EQ(cfgetospeed(&tty), GetParam().speed);
  EXPECT_EQ(cfgetispeed(&tty), GetParam().speed);
}

// 250000 is left out here: it has a code in the table, but opening at that rate is refused.
INSTANTIATE_TEST_SUITE_P(Rates, SerialSpeedTest,
                         ::testing::Values(SpeedCase{9600, B9600}, SpeedCase{57600, B57600},
                                           SpeedCase{115200, B115200}, SpeedCase{230400, B230400},
                                           SpeedCase{460800, B460800}, SpeedCase{921600, B921600},
                                           SpeedCase{500000, B500000}, SpeedCase{1000000, B1000000},
                                           SpeedCase{2000000, B2000000}),
                         [](const auto& info) { return "Baud" + std::to_string(info.param.baudrate); });

// Maps each accepted baud rate to the code the sensor uses, from 0 to 9.
TEST(SerialPortTest, BaudRateTableHasTheSensorCodes) {
  const auto codes = tarvo::makeBaudRateCodeMap();
  const std::map<std::int32_t, int> expected = {{9600, 0},   {57600, 1},  {115200, 2}, {230400, 3},
                                                {460800, 4}, {921600, 5}, {250000, 6}, {500000, 7},
                                                {1000000, 8}, {2000000, 9}};
  EXPECT_EQ(codes, expected);
}

// 19200 is not in the table. The port is opened first, then closed again before
// std::invalid_argument leaves openCommunication, so exactly two lines are printed and the
// descriptor ends at -1.
TEST(SerialPortTest, InvalidBaudRateThrowsAfterClosingThePort) {
  NewerConfig values;
  values.baudrate = 19200;
  BinaryHandlerFixture fixture(values);
  testing::internal::CaptureStdout();
  try {
    fixture.handler->openCommunication();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& thrown) {
    EXPECT_STREQ(thrown.what(), "Invalid baud rate");
  }
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  // The descriptor number comes from the opened line.
  const std::string prefix = "[tarvo_INFO] Port " + fixture.sensor->slavePath() + " (file descriptor ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  // std::stoi stops at the ")" after the number, so only the descriptor is parsed.
  const int fd = std::stoi(lines[0].substr(prefix.size()));
  EXPECT_EQ(lines[0], openedLine(fixture.sensor->slavePath(), fd));
  EXPECT_EQ(lines[1], closedLine(fixture.sensor->slavePath(), fd));
  EXPECT_EQ(fixture.handler->descriptor(), -1);
  EXPECT_FALSE(descriptorIsOpen(fd));
}

// 250000 has a code, but configuring it fails. openCommunication returns false instead of
// throwing, logs two errors and closes the port.
TEST(SerialPortTest, UnsupportedBaudRateIsRefusedAndThePortClosed) {
  NewerConfig values;
  values.baudrate = 250000;
  BinaryHandlerFixture fixture(values);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.handler->openCommunication());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 4u) << joined(lines);
  const std::string prefix = "[tarvo_INFO] Port " + fixture.sensor->slavePath() + " (file descriptor ";
  const int fd = std::stoi(lines[0].substr(prefix.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{openedLine(fixture.sensor->slavePath(), fd),
                                             error("Baudrate not supported in the library"),
                                             error("Error configuring communication"),
                                             closedLine(fixture.sensor->slavePath(), fd)}));
  EXPECT_EQ(fixture.handler->descriptor(), -1);
  EXPECT_FALSE(descriptorIsOpen(fd));
}

// The second close finds nothing open, so it still returns true and prints no second line.
TEST(SerialPortTest, ClosingTwiceClosesOnce) {
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  const int fd = fixture.handler->descriptor();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fixture.handler->closeCommunication());
  EXPECT_TRUE(fixture.handler->closeCommunication());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, std::vector<std::string>{closedLine(fixture.sensor->slavePath(), fd)});
  EXPECT_FALSE(descriptorIsOpen(fd));
}

// The port was never opened, so the write fails with EBADF and the system text is printed.
TEST(SerialPortTest, SendOnAClosedPortReportsTheSystemError) {
  BinaryHandlerFixture fixture;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.handler->sendCommand("rh,23,1,\n"));
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, std::vector<std::string>{error(std::string("Failed to send command: ") + std::strerror(EBADF))});
}

TEST(SerialPortTest, DestroyingAnOpenHandlerReleasesTheDescriptor) {
  int fd = -1;
  {
    BinaryHandlerFixture fixture;
    ASSERT_TRUE(fixture.open());
    fd = fixture.handler->descriptor();
    testing::internal::CaptureStdout();
    // Replacing the handler destroys the open one, which must close its descriptor. Stdout is
    // captured only around the new handler's construction.
    fixture.handler.reset(new TestableBinaryHandler(*fixture.configuration, fixture.bus));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(descriptorIsOpen(fd));
  }
}

// --- replies ---------------------------------------------------------------------

TEST(SerialReplyTest, SilentSensorEndsTheWaitAfterOneSecond) {
  // A silent sensor ends the wait after about one second. The call still returns true and leaves
  // the response untouched.
  BinaryHandlerFixture fixture;
  fixture.sensor->model().setSilent(true);
  ASSERT_TRUE(fixture.open());
  std::string response = "kept";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fixture.handler->readResponse('\n', response));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response, "kept");
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 10s);
}

// The reply arrives in two pieces 200 ms apart and is joined. The 'x' after the terminator may be
// read in the same pass, so only the first seven characters are compared.
TEST(SerialReplyTest, ReplyInTwoPiecesIsAssembled) {
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  std::string response;
  std::thread writer([&] {
    fixture.sensor->inject({'w', 'h', ',', '0', ','});
    std::this_thread::sleep_for(200ms);
    fixture.sensor->inject({'2', '\n', 'x'});
  });
  EXPECT_TRUE(fixture.handler->readResponse('\n', response));
  writer.join();
  EXPECT_EQ(response.substr(0, 7), "wh,0,2\n");
}

// The response already holds a terminator. The read still appends the 'z' waiting on the port,
// which shows readResponse adds to the string rather than clearing it, and it returns well before
// the one-second wait.
TEST(SerialReplyTest, TerminatorAlreadyHeldEndsAtTheFirstByte) {
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  std::string response = "earlier\n";
  fixture.sensor->inject({'z'});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fixture.handler->readResponse('\n', response));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(response, "earlier\nz");
}

// Register 1, index 2, is set to 1 before the reads. Registers 23, 24 and 25 are then read in the
// order product name, serial number and firmware version. The model records each command without
// its newline.
TEST(SerialReplyTest, RegisterExchangeOverThePort) {
  BinaryHandlerFixture fixture;
  ASSERT_TRUE(fixture.open());
  std::string product, serial, firmware;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fixture.handler->transitionToConfigState());
  EXPECT_TRUE(fixture.handler->readProductName(product));
  EXPECT_TRUE(fixture.handler->readSerialNumber(serial));
  EXPECT_TRUE(fixture.handler->readFirmwareVersion(firmware));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(product, "TarvoSim-A");
  EXPECT_EQ(serial, "SIM00042");
  EXPECT_EQ(firmware, "2.4.1");
  EXPECT_EQ(fixture.sensor->model().commands(),
            (std::vector<std::string>{"wh,1,2,1", "rh,23,1,", "rh,24,1,", "rh,25,1,"}));
}

// The bytes the model sends ahead of its reply must be passed over, and the move to RUN still
// completes.
TEST(SerialReplyTest, BytesBeforeTheReplyAreSkipped) {
  BinaryHandlerFixture fixture;
  fixture.sensor->model().setReplyPrefix(std::string("\xaa\x0a\x13junk", 7));
  ASSERT_TRUE(fixture.open());
  testing::internal::CaptureStdout();
  const bool ran = fixture.handler->transitionToRunState();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(ran) << joined(lines);
  EXPECT_EQ(fixture.sensor->model().state(), newer_sensor::SensorState::Run);
}

// With the sensor's forced status 1, the reply is logged as "Wrong state" and the transition
// fails.
TEST(SerialReplyTest, StatusCodeFromTheSensorFailsTheOperation) {
  BinaryHandlerFixture fixture;
  fixture.sensor->model().setForcedStatus(1);
  ASSERT_TRUE(fixture.open());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.handler->transitionToRunState());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{info("Transitioning sensor to RUN state ..."), error("Wrong state"),
                                             error("Writing to sensor failed")}));
}

}  // namespace
}  // namespace protocol_test
