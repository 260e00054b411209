/*
 * Checks the RTDE client end to end: the bytes of the set-up request and of data packages, how a
 * set-up reply is decoded and reported, time-outs, interrupts and retries, and what the package
 * sender does when the controller stalls or goes away. Tests either talk to an
 * rtde_double::ControllerDouble over loopback TCP or act as the controller themselves on a socket
 * pair, writing replies byte by byte and reading back what the client sent. The client prints its
 * verdicts, so standard output or standard error is captured around each call and compared
 * exactly. A marker byte written after a reply shows that the client consumed that reply and
 * nothing more.
 */
#include "bridge/rtde_client.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtde_controller_double.hpp"

namespace ftbridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected pair of Unix stream sockets: the test writes and reads on controller as the
// controller would, and hands client to the code under test. If socketpair fails both stay -1, and
// the destructor skips them.
struct SocketPair {
  int client = -1;
  int controller = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      client = fds[0];
      controller = fds[1];
    }
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (controller >= 0) ::close(controller);
  }
  // Closing gives the client end-of-stream on its next read; setting -1 keeps the destructor from
  // closing the descriptor a second time.
  void closeController() {
    ::close(controller);
    controller = -1;
  }
};

// Reads exactly count bytes with read_all and fails the test unless it returns 0; the vector has
// count bytes whatever happened, so the EXPECT inside is the real check, not the size a caller
// sees.
Bytes readAvailable(int fd, std::size_t count) {
  Bytes bytes(count);
  EXPECT_EQ(read_all(fd, bytes.data(), count), 0);
  return bytes;
}

TEST(RtdeClientTest, SetupRequestIsTheHeaderAndTheVariableText) {
  rtde_double::Options options;
  // Port 0 lets the double listen on any free port, which port() then reports.
  options.port = 0;
  rtde_double::ControllerDouble controller(options);
  controller.start();
  const int fd = connectTo(controller.port());
  ASSERT_GE(fd, 0);
  std::uint8_t recipe = 0;
  // The client prints its verdict lines on standard output; each CaptureStdout must be closed by
  // GetCapturedStdout, as the line after the call does.
  testing::internal::CaptureStdout();
  EXPECT_EQ(rtde_setup_inputs(fd, kRtdeVariables, recipe), RtdeSetupStatus::Accepted);
  testing::internal::GetCapturedStdout();
  ::close(fd);
  ASSERT_TRUE(controller.waitForSetups(1, 5s));
  // 0x0018 is 24, the whole message: 3 header bytes plus the 21 characters of
  // external_force_torque; 0x49 is the type 'I'. The request is thus the header followed by the
  // variable text with no terminator.
  Bytes expected = {0x00, 0x18, 0x49};
  const std::string text = "external_force_torque";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(controller.setups().at(0).raw, expected);
  // Without an explicit recipeId the double answers with recipe 1, and the client stores it in
  // recipe.
  EXPECT_EQ(recipe, 1);
}

TEST(RtdeClientTest, DataPackageLayoutIsBigEndian) {
  const auto package = rtde_make_data_package(1, {1.0, 0, 0, 0, 0, -1.0});
  // 0x0034 is 52 bytes: 3 header bytes with type 'U' (0x55), the recipe byte 0x01, then six 8-byte
  // doubles. 1.0 in IEEE 754 is 0x3FF0000000000000, written high byte first; the four zeros add 32
  // zero bytes and -1.0 ends the package as 0xBFF0000000000000.
  Bytes expected = {0x00, 0x34, 0x55, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), 32, 0);
  expected.insert(expected.end(), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(package.begin(), package.end()), expected);
}

TEST(RtdeClientTest, DataPackagesReachTheControllerWithTheirValues) {
  rtde_double::Options options;
  options.port = 0;
  // The recipe id 7 from the double's reply must come back in the package, so the client sends the
  // id it was given, not a fixed one.
  options.recipeId = 7;
  rtde_double::ControllerDouble controller(options);
  controller.start();
  const int fd = connectTo(controller.port());
  ASSERT_GE(fd, 0);
  std::uint8_t recipe = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(rtde_setup_inputs(fd, kRtdeVariables, recipe), RtdeSetupStatus::Accepted);
  testing::internal::GetCapturedStdout();
  // A return of 0 means the whole package was written; 6.5e-3 has no short binary form, so the
  // exact match below shows the values travel bit for bit.
  EXPECT_EQ(rtde_send_data_package(fd, recipe, {2, -1, 3, 5, -4, 6.5e-3}), 0);
  ASSERT_TRUE(controller.waitForPackages(1, 5s));
  const auto package = controller.packages().at(0);
  EXPECT_EQ(package.size, 52);
  EXPECT_EQ(package.type, 'U');
  EXPECT_EQ(package.recipeId, 7);
  EXPECT_EQ(package.values, (std::array<double, 6>{2, -1, 3, 5, -4, 6.5e-3}));
  ::close(fd);
}

// One raw reply fed to the client, with what rtde_setup_inputs should then report: whether it was
// accepted, the recipe id (0 when not) and the exact standard output.
struct ReplyCase {
  const char* name;
  Bytes reply;
  bool accepted;
  std::uint8_t recipeId;
  std::string output;
};

class RtdeReplyTest : public testing::TestWithParam<ReplyCase> {};

// The package is sized once and filled in place: growing a three-byte vector
// by insert() makes GCC 12's Release i386 build see a copy past its end
// (-Warray-bounds) that the reallocation rules out.
Bytes withHeader(std::uint8_t type, const std::string& payload) {
  // The size field counts the 3-byte header too, written big-endian in two bytes: a 9-byte payload
  // gives 12, bytes 0x00 0x0C. Sizes above 0xFFFF would not fit; every case here stays far below
  // that.
  const std::size_t size = payload.size() + 3;
  Bytes bytes(size);
  bytes[0] = static_cast<std::uint8_t>(size >> 8);
  bytes[1] = static_cast<std::uint8_t>(size & 0xFF);
  bytes[2] = type;
  std::copy(payload.begin(), payload.end(), bytes.begin() + 3);
  return bytes;
}

TEST_P(RtdeReplyTest, ReplyDecidesTheSetup) {
  const ReplyCase& c = GetParam();
  SocketPair pair;
  // The whole reply sits in the socket buffer before the client asks, so the client reads a stream
  // that is already full.
  ASSERT_EQ(write_all(pair.controller, c.reply.data(), c.reply.size()), 0);
  // A byte after the reply shows that the client read no further than it.
  const std::uint8_t marker = 0x5A;
  ASSERT_EQ(write_all(pair.controller, &marker, 1), 0);
  // 99 is not a valid answer in any case, so seeing it replaced shows the client writes recipe
  // every time, with 0 on failure.
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  const bool accepted =
      rtde_setup_inputs(pair.client, kRtdeVariables, recipe) == RtdeSetupStatus::Accepted;
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(recipe, c.recipeId);
  EXPECT_EQ(output, c.output);
  std::uint8_t next = 0;
  // Getting the marker shows the client took exactly its reply's bytes, including any it had to
  // skip, and none beyond.
  EXPECT_EQ(read_all(pair.client, &next, 1), 0);
  EXPECT_EQ(next, marker);
  // Whatever the reply, the client must already have sent its whole 24-byte request.
  EXPECT_EQ(readAvailable(pair.controller, 24).size(), 24u);
}

// 300 payload bytes make a 303-byte reply; the first byte 5 would be a valid recipe id, so only
// the size can make the reply fail. The marker check shows the client still reads all 303 bytes
// off the wire.
std::string oversizePayload() {
  std::string payload(300, 'V');
  payload[0] = 5;
  return payload;
}

// A recipe byte of 0 fails whatever the type text says; IN_USE and NOT_FOUND fail despite a
// non-zero id, also among other types, while IN_USE_NOT passes, so types are matched whole between
// commas. An 'M' reply prints its text, another type prints nothing, a size below the 3-byte
// header is invalid, and a 202-byte reply is still decoded whole. Each case's name becomes its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Replies, RtdeReplyTest,
    testing::Values(
        ReplyCase{"Accepted", withHeader('I', std::string("\x05") + "VECTOR6D"), true, 5,
                  "Successful setup: Recipe id = 5\nType of \"input recipe\": VECTOR6D\n"},
        ReplyCase{"Refused", withHeader('I', std::string(1, '\0') + "VECTOR6D"), false, 0,
                  "Setup failed!\nType of \"input recipe\": VECTOR6D\n"},
        ReplyCase{"InUse", withHeader('I', std::string("\x01") + "IN_USE"), false, 0,
                  "Setup failed!\nType of \"input recipe\": IN_USE\n"},
        ReplyCase{"NotFound", withHeader('I', std::string("\x02") + "NOT_FOUND"), false, 0,
                  "Setup failed!\nType of \"input recipe\": NOT_FOUND\n"},
        ReplyCase{"RefusalAmongTypes", withHeader('I', std::string("\x03") + "VECTOR6D,IN_USE"),
                  false, 0, "Setup failed!\nType of \"input recipe\": VECTOR6D,IN_USE\n"},
        ReplyCase{"RefusalWordInsideAType", withHeader('I', std::string("\x04") + "IN_USE_NOT"),
                  true, 4, "Successful setup: Recipe id = 4\nType of \"input recipe\": IN_USE_NOT\n"},
        ReplyCase{"EmptyPayload", withHeader('I', ""), false, 0,
                  "Setup failed!\nType of \"input recipe\": \n"},
        ReplyCase{"TextMessage", withHeader('M', "not now"), false, 0, "Message: not now\n"},
        ReplyCase{"OtherType", withHeader('V', "\x05"), false, 0, ""},
        ReplyCase{"SizeBelowHeader", Bytes{0x00, 0x02, 'I'}, false, 0,
                  "Invalid RTDE reply size: 2\n"},
        ReplyCase{"PayloadBeyondBuffer", withHeader('I', oversizePayload()), false, 0,
                  "Invalid RTDE reply size: 303\n"},
        ReplyCase{"LargestPayload", withHeader('I', "\x09" + std::string(198, 'T')), true, 9,
                  "Successful setup: Recipe id = 9\nType of \"input recipe\": " +
                      std::string(198, 'T') + "\n"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// An attempt of a case that must run out of time: 100 ms, not set up, the
// line that says so, recipe id 0.
void expectRunsOut(RtdeSetupExchange& exchange, int fd) {
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  // {} is an empty interrupt check, so only the 100 ms limit can end the attempt.
  EXPECT_EQ(exchange.attempt(fd, kRtdeVariables, recipe, {}, 100ms), RtdeSetupStatus::NotSetUp);
  // 100 ms is printed as 0.1 s.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No answer to the RTDE set-up within 0.1 s\n");
  EXPECT_EQ(recipe, 0);
}

// The set-up request for kRtdeVariables as it goes out.
Bytes setupRequest() { return withHeader('I', kRtdeVariables); }

TEST(RtdeSetupTimeoutTest, SilentControllerCountsAsNotSetUpOnceTheAttemptRunsOut) {
  SocketPair pair;
  RtdeSetupExchange exchange;
  expectRunsOut(exchange, pair.client);
  // Running out of time does not cut the request short: all 24 bytes reached the controller side.
  EXPECT_EQ(readAvailable(pair.controller, 24), setupRequest());
}

// kRtdeSetupReplyTimeout is formatted as 2 s.
TEST(RtdeSetupTimeoutTest, NoAnswerLineNamesTheAttemptsTimeOut) {
  EXPECT_EQ(rtde_no_answer_line(kRtdeSetupReplyTimeout),
            "No answer to the RTDE set-up within 2 s\n");
}

// One reply split in two: the part written before the first, 100 ms attempt and the rest written
// before the second; status, recipeId and output belong to the second attempt.
struct LateCase {
  const char* name;
  Bytes reply;
  std::size_t firstPart;  // bytes sent before the first attempt runs out
  RtdeSetupStatus status;  // of the attempt that reads the rest
  std::uint8_t recipeId;
  std::string output;
};

class RtdeLateReplyTest : public testing::TestWithParam<LateCase> {};

// The first attempt runs out of time in the middle of the reply; the next
// one sends its own request and reads the rest of that reply, never its
// middle as the start of another one.
TEST_P(RtdeLateReplyTest, NextAttemptFinishesTheReplyTheLastOneBegan) {
  const LateCase& c = GetParam();
  SocketPair pair;
  RtdeSetupExchange exchange;
  // A firstPart of 0 writes nothing, so the first attempt meets silence.
  ASSERT_EQ(write_all(pair.controller, c.reply.data(), c.firstPart), 0);
  expectRunsOut(exchange, pair.client);

  // The remainder of the same reply follows, not a new one, so the second attempt must resume
  // where the first stopped instead of parsing from the middle.
  ASSERT_EQ(write_all(pair.controller, c.reply.data() + c.firstPart,
                      c.reply.size() - c.firstPart), 0);
  const std::uint8_t marker = 0x5A;
  ASSERT_EQ(write_all(pair.controller, &marker, 1), 0);
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  // 5 s is far more than the bytes already written need; any status other than c.status within it
  // means the reply was misread.
  EXPECT_EQ(exchange.attempt(pair.client, kRtdeVariables, recipe, {}, 5s), c.status);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(recipe, c.recipeId);
  std::uint8_t next = 0;
  EXPECT_EQ(read_all(pair.client, &next, 1), 0);
  EXPECT_EQ(next, marker);
  // One whole request per attempt.
  const Bytes once = setupRequest();
  Bytes twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // 48 bytes: the 24-byte request of each attempt back to back, the second sent even though the
  // reply it reads answers the first.
  EXPECT_EQ(readAvailable(pair.controller, 48), twice);
}

// 12 bytes: 3 header bytes, recipe id 5 and the 8 characters of VECTOR6D, so AllButTheLastByte
// sends 11 before the time-out.
const Bytes kAccepting = withHeader('I', std::string("\x05") + "VECTOR6D");
const std::string kAcceptedLines =
    "Successful setup: Recipe id = 5\nType of \"input recipe\": VECTOR6D\n";

// Splits fall before the size, inside it, after the header and just before the end. In the
// oversized case 250 of 303 bytes arrive first; the second attempt discards the other 53 and only
// then prints the size error. HalfARefusal sends the header, id 0 and two letters first, and the
// refusal is printed once, by the second attempt.
INSTANTIATE_TEST_SUITE_P(
    Late, RtdeLateReplyTest,
    testing::Values(
        LateCase{"NothingYet", kAccepting, 0, RtdeSetupStatus::Accepted, 5, kAcceptedLines},
        LateCase{"HalfTheSize", kAccepting, 1, RtdeSetupStatus::Accepted, 5, kAcceptedLines},
        LateCase{"SizeOnly", kAccepting, 2, RtdeSetupStatus::Accepted, 5, kAcceptedLines},
        LateCase{"HeaderOnly", kAccepting, 3, RtdeSetupStatus::Accepted, 5, kAcceptedLines},
        LateCase{"AllButTheLastByte", kAccepting, kAccepting.size() - 1,
                 RtdeSetupStatus::Accepted, 5, kAcceptedLines},
        LateCase{"InsideAPayloadBeyondTheBuffer", withHeader('I', oversizePayload()), 250,
                 RtdeSetupStatus::NotSetUp, 0, "Invalid RTDE reply size: 303\n"},
        LateCase{"HalfARefusal", withHeader('I', std::string(1, '\0') + "VECTOR6D"), 6,
                 RtdeSetupStatus::NotSetUp, 0, "Setup failed!\nType of \"input recipe\": VECTOR6D\n"}),
    [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// Bytes written before the controller end is closed, and the line the client must print when its
// read meets end-of-stream.
struct TruncatedCase {
  const char* name;
  Bytes sent;
  const char* line;
};

class RtdeTruncatedReplyTest : public testing::TestWithParam<TruncatedCase> {};

TEST_P(RtdeTruncatedReplyTest, ControllerClosingMidReplyIsUnreadable) {
  const TruncatedCase& c = GetParam();
  SocketPair pair;
  ASSERT_EQ(write_all(pair.controller, c.sent.data(), c.sent.size()), 0);
  pair.closeController();
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  // End-of-stream in the middle of a reply gives Unreadable, kept apart from a refusal's NotSetUp,
  // and recipe is still set to 0.
  EXPECT_EQ(rtde_setup_inputs(pair.client, kRtdeVariables, recipe), RtdeSetupStatus::Unreadable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
  EXPECT_EQ(recipe, 0);
}

// One byte cannot give the two-byte size; size 5 announces 2 payload bytes but only 1 comes;
// 0x012F is 303, so the last case shows an oversized reply is still read until its end, and
// running out there is a payload failure, not a size error.
INSTANTIATE_TEST_SUITE_P(
    Truncated, RtdeTruncatedReplyTest,
    testing::Values(TruncatedCase{"NoSize", Bytes{0x00}, "Reading HEADER.size failed!"},
                    TruncatedCase{"NoType", Bytes{0x00, 0x05}, "Reading HEADER.type failed!"},
                    TruncatedCase{"ShortPayload", Bytes{0x00, 0x05, 'I', 0x01},
                                  "Reading PAYLOAD failed!"},
                    TruncatedCase{"ShortOversizedPayload",
                                  Bytes{0x01, 0x2F, 'I', 0x01, 'V', 'V'},
                                  "Reading PAYLOAD failed!"}),
    [](const testing::TestParamInfo<TruncatedCase>& info) { return std::string(info.param.name); });

TEST(RtdeDecodeTest, ByteByByteTheReplyIsDecidedOnlyWhenWhole) {
  const Bytes reply = withHeader('I', std::string("\x05") + "VECTOR6D");
  for (std::size_t count = 0; count < reply.size(); ++count) {
    const RtdeSetupReply decoded = rtde_decode_setup_reply(reply.data(), count);
    EXPECT_FALSE(decoded.complete) << count;
    // For every prefix, needed exceeds what is there and never exceeds the whole reply, so a
    // reader that waits for needed bytes neither stalls nor reads into the next message.
    EXPECT_GT(decoded.needed, count);
    EXPECT_LE(decoded.needed, reply.size());
  }
  const RtdeSetupReply decoded = rtde_decode_setup_reply(reply.data(), reply.size());
  EXPECT_TRUE(decoded.complete);
  EXPECT_TRUE(decoded.accepted);
  EXPECT_EQ(decoded.recipeId, 5);
  // wireSize is how many bytes the reply takes on the wire, all of which the reader must consume
  // before the next message.
  EXPECT_EQ(decoded.wireSize, reply.size());
}

TEST(RtdeDecodeTest, OversizedReplyIsDecidedFromItsHeader) {
  const Bytes header = {0x01, 0x2F, 'I'};
  const RtdeSetupReply decoded = rtde_decode_setup_reply(header.data(), header.size());
  // Three bytes decide an oversized reply: complete here means decided, and wireSize 303 tells the
  // reader that 300 more bytes belong to it and must be skipped.
  EXPECT_TRUE(decoded.complete);
  EXPECT_FALSE(decoded.accepted);
  EXPECT_EQ(decoded.wireSize, 303u);
  EXPECT_EQ(decoded.lines, "Invalid RTDE reply size: 303\n");
}

// A controller double that only starts, on its own port, with the options a
// case sets.
struct RunningController {
  // The options are copied and given port 0 before the double is built; fd stays -1 if connecting
  // fails, which each test asserts against.
  explicit RunningController(rtde_double::Options options) : controller(withAnyPort(options)) {
    controller.start();
    fd = connectTo(controller.port());
  }
  // The body closes the client end before the double is destroyed, since members are destroyed
  // after the destructor body.
  ~RunningController() {
    if (fd >= 0) ::close(fd);
  }
  static rtde_double::Options withAnyPort(rtde_double::Options options) {
    options.port = 0;
    return options;
  }
  rtde_double::ControllerDouble controller;
  int fd = -1;
};

// variables is the text sent in the request; reply selects how the double answers; missing names a
// variable the double answers as unknown.
struct DoubleSetupCase {
  const char* name;
  const char* variables;
  rtde_double::SetupReply reply;
  std::string missing;
  RtdeSetupStatus status;
  std::string output;
};

class RtdeDoubleSetupTest : public testing::TestWithParam<DoubleSetupCase> {};

TEST_P(RtdeDoubleSetupTest, ControllerDoubleAnswersAsAController) {
  const DoubleSetupCase& c = GetParam();
  rtde_double::Options options;
  options.reply = c.reply;
  options.missingVariable = c.missing;
  RunningController running(options);
  ASSERT_GE(running.fd, 0);
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(rtde_setup_inputs(running.fd, c.variables, recipe), c.status);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
}

// An unknown name is answered NOT_FOUND; with two names each gets its own type, comma-joined, and
// one NOT_FOUND fails the whole set-up. Naming external_force_torque as missing makes the double
// answer as a controller without that input.
INSTANTIATE_TEST_SUITE_P(
    Controller, RtdeDoubleSetupTest,
    testing::Values(
        DoubleSetupCase{"Known", "external_force_torque", rtde_double::SetupReply::Accept, "",
                        RtdeSetupStatus::Accepted,
                        "Successful setup: Recipe id = 1\nType of \"input recipe\": VECTOR6D\n"},
        DoubleSetupCase{"UnknownName", "external_force", rtde_double::SetupReply::Accept, "",
                        RtdeSetupStatus::NotSetUp,
                        "Setup failed!\nType of \"input recipe\": NOT_FOUND\n"},
        DoubleSetupCase{"OneOfTwoUnknown", "external_force_torque,no_such_input",
                        rtde_double::SetupReply::Accept, "", RtdeSetupStatus::NotSetUp,
                        "Setup failed!\nType of \"input recipe\": VECTOR6D,NOT_FOUND\n"},
        DoubleSetupCase{"OlderController", "external_force_torque",
                        rtde_double::SetupReply::Accept, "external_force_torque",
                        RtdeSetupStatus::NotSetUp,
                        "Setup failed!\nType of \"input recipe\": NOT_FOUND\n"},
        DoubleSetupCase{"InUse", "external_force_torque", rtde_double::SetupReply::InUse, "",
                        RtdeSetupStatus::NotSetUp,
                        "Setup failed!\nType of \"input recipe\": IN_USE\n"}),
    [](const testing::TestParamInfo<DoubleSetupCase>& info) {
      return std::string(info.param.name);
    });

TEST(RtdeClientTest, TextMessageBeforeTheReplyIsReadAsOneReplyAndTheNextAttemptSucceeds) {
  rtde_double::Options options;
  options.messagesBeforeReply = 1;
  RunningController running(options);
  ASSERT_GE(running.fd, 0);
  std::uint8_t recipe = 0;
  testing::internal::CaptureStdout();
  // The double sends one text message first, and the client takes it as the whole answer to this
  // attempt: NotSetUp, with the message printed.
  EXPECT_EQ(rtde_setup_inputs(running.fd, kRtdeVariables, recipe), RtdeSetupStatus::NotSetUp);
  const std::string first = testing::internal::GetCapturedStdout();
  // The level byte comes first, then the text.
  EXPECT_EQ(first, std::string("Message: \x03") + "input recipe not available\n");
  testing::internal::CaptureStdout();
  // The next attempt on the same connection gets the real reply and recipe 1.
  EXPECT_EQ(rtde_setup_inputs(running.fd, kRtdeVariables, recipe), RtdeSetupStatus::Accepted);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(recipe, 1);
}

TEST(RtdeClientTest, UnansweredSetupEndsWhenTheInterruptCheckSaysSo) {
  rtde_double::Options options;
  options.reply = rtde_double::SetupReply::Silent;
  RunningController running(options);
  ASSERT_GE(running.fd, 0);
  std::atomic<bool> stop{false};
  // The stopper waits until the double has received the request, then 50 ms more, so the interrupt
  // comes while the client waits for an answer that never arrives.
  std::thread stopper([&] {
    running.controller.waitForSetups(1, 10s);
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  std::uint8_t recipe = 5;
  testing::internal::CaptureStdout();
  // The fourth argument is an interrupt check; once it returns true the attempt ends as
  // Interrupted and prints nothing.
  EXPECT_EQ(rtde_setup_inputs(running.fd, kRtdeVariables, recipe, [&] { return stop.load(); }),
            RtdeSetupStatus::Interrupted);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  stopper.join();
  // Exactly one request: the interrupted attempt sent no second one.
  EXPECT_EQ(running.controller.setups().size(), 1u);
}

TEST(RtdeClientTest, RetryPauseEndsWhenTheInterruptCheckSaysSo) {
  rtde_double::Options options;
  // The double keeps refusing for far longer than the test runs, so rtde_setup_inputs_with_retry
  // keeps retrying.
  options.refuseSeconds = 1000;
  RunningController running(options);
  ASSERT_GE(running.fd, 0);
  std::uint8_t recipe = 0;
  testing::internal::CaptureStdout();
  // The check becomes true once two requests have arrived; the result must then be Interrupted
  // with no third request.
  const RtdeSetupStatus status = rtde_setup_inputs_with_retry(
      running.fd, recipe, [&] { return running.controller.setups().size() >= 2; });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, RtdeSetupStatus::Interrupted);
  EXPECT_EQ(running.controller.setups().size(), 2u);
  // The retry loop printed its interim line but never its final failure line.
  EXPECT_NE(output.find("Could not yet setup RTDE connection.\n"), std::string::npos);
  EXPECT_EQ(output.find("Setup RTDE connection failed!"), std::string::npos);
}

// A socket pair whose client side holds little: what the "controller" side
// does not read soon fills it.
struct SmallPair : SocketPair {
  // 4096-byte buffers on the sending and the receiving side; the kernel may round them, but 5000
  // packages of 52 bytes, 260000 bytes, overflow them regardless.
  SmallPair() {
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(controller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
};

// Reads what is there without waiting.
Bytes drain(int fd) {
  Bytes bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    // MSG_DONTWAIT makes an empty socket return -1 instead of blocking; that, and 0 at
    // end-of-stream, both end the loop.
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

TEST(RtdePackageSenderTest, StalledControllerGetsWholePackagesOnlyAndEachEndIsReportedOnce) {
  SmallPair pair;
  std::ostringstream log;
  // Connection-loss lines go to log; stall and resume lines go to standard error, captured next.
  RtdePackageSender sender(log);
  testing::internal::CaptureStderr();
  int sent = 0;
  int dropped = 0;
  // The controller reads nothing: the sender must never wait.
  for (int i = 0; i < 5000; ++i) {
    // Each send must return at once as Sent or Dropped; Failed would mean a full buffer was taken
    // for a lost connection.
    const auto outcome = sender.send(pair.client, 1, {double(i), 0, 0, 0, 0, 0});
    ASSERT_NE(outcome, RtdePackageSender::Outcome::Failed);
    (outcome == RtdePackageSender::Outcome::Sent ? sent : dropped) += 1;
  }
  // Once the buffers are full the sender counts as stalled, and some packages were dropped rather
  // than queued.
  EXPECT_TRUE(sender.stalled());
  EXPECT_GT(dropped, 0);
  // Emptying the controller side frees room for the sender.
  Bytes stream = drain(pair.controller);
  // It reads again: the next packages go out, a started one finished first.
  for (int i = 5000; i < 5100; ++i) {
    // Each further send is followed by a drain, so the socket never fills again and the stall
    // ends.
    EXPECT_NE(sender.send(pair.client, 1, {double(i), 0, 0, 0, 0, 0}),
              RtdePackageSender::Outcome::Failed);
    const Bytes more = drain(pair.controller);
    stream.insert(stream.end(), more.begin(), more.end());
  }
  EXPECT_FALSE(sender.stalled());
  const std::string err = testing::internal::GetCapturedStderr();
  // Exactly one stall line and one resume line with the dropped count: each end of the stall is
  // reported once, not per package.
  EXPECT_EQ(err, std::string(kRtdeStalledLine) + "\n" + kRtdeResumedLine + "; " +
                     std::to_string(dropped) + " dropped\n");
  // A stall is no lost connection.
  EXPECT_EQ(log.str(), "");

  // Whole packages back to back, in order, the last ones all there.
  ASSERT_EQ(stream.size() % kRtdeDataPackageSize, 0u);
  double previous = -1;
  for (std::size_t at = 0; at < stream.size(); at += kRtdeDataPackageSize) {
    // The first 4 bytes, size, type and recipe, are the same for every package, so a head built
    // from zeros serves for all.
    const auto expectedHead = rtde_make_data_package(1, {0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(std::equal(expectedHead.begin(), expectedHead.begin() + 4, stream.begin() + at));
    std::uint64_t bits = 0;
    // Rebuilds the first double from its big-endian bytes; its value is the loop index the package
    // was sent with.
    for (int b = 0; b < 8; ++b) bits = (bits << 8) | stream[at + 4 + b];
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Strictly rising values show order kept and no package sent twice; dropped ones only leave
    // gaps.
    EXPECT_GT(value, previous);
    previous = value;
  }
  // The last 100 sends all arrived, ending with index 5099.
  EXPECT_EQ(previous, 5099.0);
}

TEST(RtdeSetupTimeoutTest, RequestThatCouldNotGoOutIsFinishedAndNotSentTwice) {
  SmallPair pair;
  // The controller reads nothing for a while: the way fills up.
  std::size_t filler = 0;
  // 512-byte chunks of 0xEE go out without waiting until a send would block, leaving the request
  // little or no room; filler counts what went in.
  const Bytes chunk(512, 0xEE);
  for (;;) {
    const ssize_t put = ::send(pair.client, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (put <= 0) break;
    filler += static_cast<std::size_t>(put);
  }
  RtdeSetupExchange exchange;
  expectRunsOut(exchange, pair.client);

  // It reads again and answers; the next attempt sends what is left of the
  // request, and no new one.
  EXPECT_EQ(readAvailable(pair.controller, filler), Bytes(filler, 0xEE));
  // Whatever part of the request went out before the time-out.
  Bytes stream = drain(pair.controller);
  // The answer is written before the second attempt starts.
  ASSERT_EQ(write_all(pair.controller, kAccepting.data(), kAccepting.size()), 0);
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(exchange.attempt(pair.client, kRtdeVariables, recipe, {}, 5s),
            RtdeSetupStatus::Accepted);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kAcceptedLines);
  const Bytes rest = drain(pair.controller);
  stream.insert(stream.end(), rest.begin(), rest.end());
  // The two parts together make exactly one request: no byte lost, none repeated, and no second
  // request.
  EXPECT_EQ(stream, setupRequest());
}

// A loopback connection whose accepted end a case closes or resets.
struct TcpPair {
  int client = -1;
  int controller = -1;
  TcpPair() {
    // The listener binds to port 0 on loopback, getsockname reads back the port it got, and the
    // backlog of 1 lets connect finish before accept. Any failure leaves both ends -1; the
    // listener is closed either way.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      client = connectTo(ntohs(address.sin_port));
      controller = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
    if (controller >= 0) ::close(controller);
  }
  void closeController(bool reset) {
    if (reset) {
      // Linger on with a zero time makes close reset the connection instead of closing it in
      // order; without reset the peer sees an ordinary close.
      const linger abort{1, 0};
      ::setsockopt(controller, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(controller);
    controller = -1;
  }
};

// How the controller end goes away: an ordinary TCP close, a TCP reset, or a closed Unix socket.
enum class Peer { TcpClosed, TcpReset, LocalClosed };

struct GoneCase {
  const char* name;
  Peer peer;
  // The error of the first failed send.
  int error;
};

class RtdeControllerGoneTest : public testing::TestWithParam<GoneCase> {};

TEST_P(RtdeControllerGoneTest, FirstFailedSendIsSaidOnceOnStandardErrorAndInTheLog) {
  const GoneCase& c = GetParam();
  TcpPair tcp;
  SocketPair local;
  // The LocalClosed case uses the socket pair, the others the TCP pair; the TCP pair must exist in
  // every case.
  const int client = c.peer == Peer::LocalClosed ? local.client : tcp.client;
  ASSERT_GE(client, 0);
  ASSERT_GE(tcp.controller, 0);
  std::ostringstream log;
  RtdePackageSender sender(log);
  testing::internal::CaptureStderr();
  // The first package goes out while the controller end is still open.
  EXPECT_EQ(sender.send(client, 1, {}), RtdePackageSender::Outcome::Sent);
  if (c.peer == Peer::LocalClosed) {
    local.closeController();
  } else {
    tcp.closeController(c.peer == Peer::TcpReset);
  }
  // A closed TCP connection takes one more package before the peer's reset
  // makes the sends fail; the loop keeps sending into it.
  int failed = 0;
  // Up to 2000 tries 1 ms apart, stopping at 50 failures.
  for (int i = 0; i < 2000 && failed < 50; ++i) {
    if (sender.send(client, 1, {}) == RtdePackageSender::Outcome::Failed) ++failed;
    std::this_thread::sleep_for(1ms);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Fifty sends failed, yet the lost line appears once on each stream, naming the first error:
  // ECONNRESET for either TCP ending, EPIPE for the Unix socket.
  EXPECT_EQ(failed, 50);
  const std::string line = rtde_connection_lost_line(c.error) + "\n";
  EXPECT_EQ(err, line);
  EXPECT_EQ(log.str(), line);
}

INSTANTIATE_TEST_SUITE_P(
    Gone, RtdeControllerGoneTest,
    testing::Values(GoneCase{"Closed", Peer::TcpClosed, ECONNRESET},
                    GoneCase{"Reset", Peer::TcpReset, ECONNRESET},
                    GoneCase{"LocalClosed", Peer::LocalClosed, EPIPE}),
    [](const testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

TEST(RtdePackageSenderTest, LostLineSaysWhatHappenedAndWhatToDo) {
  // EPIPE's system text is Broken pipe; the line also tells the operator to restart the service.
  EXPECT_EQ(rtde_connection_lost_line(EPIPE),
            "RTDE connection to the controller lost (Broken pipe); the service does not "
            "reconnect: restart it");
}

TEST(RtdeClientTest, ZeroCountsNeedNoDescriptor) {
  // A count of 0 returns 0 at once, touching neither the descriptor -1 nor the null buffer.
  EXPECT_EQ(write_all(-1, nullptr, 0), 0);
  EXPECT_EQ(read_all(-1, nullptr, 0), 0);
}

TEST(RtdeClientTest, ReadAllReportsEndOfStream) {
  SocketPair pair;
  const std::uint8_t two[2] = {1, 2};
  ASSERT_EQ(write_all(pair.controller, two, 2), 0);
  pair.closeController();
  std::uint8_t buffer[3] = {};
  // Two of three bytes arrive before end-of-stream: read_all returns 1 for a stream that ends
  // early.
  EXPECT_EQ(read_all(pair.client, buffer, 3), 1);
}

TEST(RtdeClientTest, WritingToAClosedControllerFailsWithoutSigpipe) {
  rtde_double::Options options;
  options.port = 0;
  // The double closes the connection after its first package.
  options.closeAfterPackages = 1;
  rtde_double::ControllerDouble controller(options);
  controller.start();
  const int fd = connectTo(controller.port());
  ASSERT_GE(fd, 0);
  const std::array<double, 6> values{};
  EXPECT_EQ(rtde_send_data_package(fd, 1, values), 0);
  ASSERT_TRUE(controller.waitForPackages(1, 5s));
  // The process keeps the default SIGPIPE action: a raised signal would end it.
  int result = 0;
  // Sends may still succeed for a while after the close; up to 200 tries 1 ms apart until one
  // returns 1.
  for (int i = 0; i < 200 && result == 0; ++i) {
    result = rtde_send_data_package(fd, 1, values);
    std::this_thread::sleep_for(1ms);
  }
  // 1 marks a failed write, and the process still running shows no SIGPIPE was raised.
  EXPECT_EQ(result, 1);
  ::close(fd);
}

}  // namespace
}  // namespace ftbridge
