#include "bridge/rtde_client.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
  void closeController() {
    ::close(controller);
    controller = -1;
  }
};

Bytes readAvailable(int fd, std::size_t count) {
  Bytes bytes(count);
  EXPECT_EQ(read_all(fd, bytes.data(), count), 0);
  return bytes;
}

TEST(RtdeClientTest, SetupRequestIsTheHeaderAndTheVariableText) {
  rtde_double::Options options;
  options.port = 0;
  rtde_double::ControllerDouble controller(options);
  controller.start();
  const int fd = connectTo(controller.port());
  ASSERT_GE(fd, 0);
  std::uint8_t recipe = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(rtde_setup_inputs(fd, kRtdeVariables, recipe), RtdeSetupStatus::Accepted);
  testing::internal::GetCapturedStdout();
  ::close(fd);
  ASSERT_TRUE(controller.waitForSetups(1, 5s));
  Bytes expected = {0x00, 0x18, 0x49};
  const std::string text = "external_force_torque";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(controller.setups().at(0).raw, expected);
  EXPECT_EQ(recipe, 1);
}

TEST(RtdeClientTest, DataPackageLayoutIsBigEndian) {
  const auto package = rtde_make_data_package(1, {1.0, 0, 0, 0, 0, -1.0});
  Bytes expected = {0x00, 0x34, 0x55, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), 32, 0);
  expected.insert(expected.end(), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(package.begin(), package.end()), expected);
}

TEST(RtdeClientTest, DataPackagesReachTheControllerWithTheirValues) {
  rtde_double::Options options;
  options.port = 0;
  options.recipeId = 7;
  rtde_double::ControllerDouble controller(options);
  controller.start();
  const int fd = connectTo(controller.port());
  ASSERT_GE(fd, 0);
  std::uint8_t recipe = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(rtde_setup_inputs(fd, kRtdeVariables, recipe), RtdeSetupStatus::Accepted);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rtde_send_data_package(fd, recipe, {2, -1, 3, 5, -4, 6.5e-3}), 0);
  ASSERT_TRUE(controller.waitForPackages(1, 5s));
  const auto package = controller.packages().at(0);
  EXPECT_EQ(package.size, 52);
  EXPECT_EQ(package.type, 'U');
  EXPECT_EQ(package.recipeId, 7);
  EXPECT_EQ(package.values, (std::array<double, 6>{2, -1, 3, 5, -4, 6.5e-3}));
  ::close(fd);
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  bool accepted;
  std::uint8_t recipeId;
  std::string output;
};

class RtdeReplyTest : public testing::TestWithParam<ReplyCase> {};

Bytes withHeader(std::uint8_t type, const std::string& payload) {
  Bytes bytes = {static_cast<std::uint8_t>((payload.size() + 3) >> 8),
                 static_cast<std::uint8_t>((payload.size() + 3) & 0xFF), type};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

TEST_P(RtdeReplyTest, ReplyDecidesTheSetup) {
  const ReplyCase& c = GetParam();
  SocketPair pair;
  ASSERT_EQ(write_all(pair.controller, c.reply.data(), c.reply.size()), 0);
  // A byte after the reply shows that the client read no further than it.
  const std::uint8_t marker = 0x5A;
  ASSERT_EQ(write_all(pair.controller, &marker, 1), 0);
  std::uint8_t recipe = 99;
  testing::internal::CaptureStdout();
  const bool accepted =
      rtde_setup_inputs(pair.client, kRtdeVariables, recipe) == RtdeSetupStatus::Accepted;
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(recipe, c.recipeId);
  EXPECT_EQ(output, c.output);
  std::uint8_t next = 0;
  EXPECT_EQ(read_all(pair.client, &next, 1), 0);
  EXPECT_EQ(next, marker);
  EXPECT_EQ(readAvailable(pair.controller, 24).size(), 24u);
}

std::string oversizePayload() {
  std::string payload(300, 'V');
  payload[0] = 5;
  return payload;
}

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
  EXPECT_EQ(rtde_setup_inputs(pair.client, kRtdeVariables, recipe), RtdeSetupStatus::Unreadable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
  EXPECT_EQ(recipe, 0);
}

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
    EXPECT_GT(decoded.needed, count);
    EXPECT_LE(decoded.needed, reply.size());
  }
  const RtdeSetupReply decoded = rtde_decode_setup_reply(reply.data(), reply.size());
  EXPECT_TRUE(decoded.complete);
  EXPECT_TRUE(decoded.accepted);
  EXPECT_EQ(decoded.recipeId, 5);
  EXPECT_EQ(decoded.wireSize, reply.size());
}

TEST(RtdeDecodeTest, OversizedReplyIsDecidedFromItsHeader) {
  const Bytes header = {0x01, 0x2F, 'I'};
  const RtdeSetupReply decoded = rtde_decode_setup_reply(header.data(), header.size());
  EXPECT_TRUE(decoded.complete);
  EXPECT_FALSE(decoded.accepted);
  EXPECT_EQ(decoded.wireSize, 303u);
  EXPECT_EQ(decoded.lines, "Invalid RTDE reply size: 303\n");
}

TEST(RtdeClientTest, ZeroCountsNeedNoDescriptor) {
  EXPECT_EQ(write_all(-1, nullptr, 0), 0);
  EXPECT_EQ(read_all(-1, nullptr, 0), 0);
}

TEST(RtdeClientTest, ReadAllReportsEndOfStream) {
  SocketPair pair;
  const std::uint8_t two[2] = {1, 2};
  ASSERT_EQ(write_all(pair.controller, two, 2), 0);
  pair.closeController();
  std::uint8_t buffer[3] = {};
  EXPECT_EQ(read_all(pair.client, buffer, 3), 1);
}

TEST(RtdeClientTest, WritingToAClosedControllerFailsWithoutSigpipe) {
  rtde_double::Options options;
  options.port = 0;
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
  for (int i = 0; i < 200 && result == 0; ++i) {
    result = rtde_send_data_package(fd, 1, values);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(result, 1);
  ::close(fd);
}

}  // namespace
}  // namespace ftbridge
