/*
 * Exercises the register text protocol through ScriptedProtocolHandler, built by the fixture from
 * a default ParsedConfig and a BusStorage with its startup output discarded. Each test queues
 * scripted replies in handler.replies and runs one operation inside logOf to capture its log
 * lines. It then checks the result, the lines recorded in handler.sent, the count of reads and the
 * logged text. Parameterised suites cover command lines per value type, equivalent write echoes,
 * read decoding, status codes, the twenty-attempt retry loop, conversion errors that escape as
 * standard exceptions, and starting and stopping the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "protocol/register_protocol.hpp"
#include "scripted_protocol_handler.hpp"

namespace protocol_test {
namespace {

using tarvo::RegisterText;

class RegisterProtocolTest : public ::testing::Test {
 protected:
  // handler is a reference bound to what quietly() stores in made. This works only because config,
  // bus and made are declared above handler, so they are constructed first.
  RegisterProtocolTest() : handler(quietly()) {}

  // The construction output is captured and thrown away, so it never shows up in a test's logOf
  // lines.
  ScriptedProtocolHandler& quietly() {
    testing::internal::CaptureStdout();
    made = std::make_unique<ScriptedProtocolHandler>(config.get(), bus);
    testing::internal::GetCapturedStdout();
    return *made;
  }

  // Runs `operation`, returning the log lines it wrote.
  std::vector<std::string> logOf(const std::function<void()>& operation) {
    testing::internal::CaptureStdout();
    // If the operation throws, the capture is still ended before rethrowing. Otherwise stdout
    // would stay captured into the next CaptureStdout call.
    try {
      operation();
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return plainLines(testing::internal::GetCapturedStdout());
  }

  ParsedConfig config;
  BusStorage bus;
  std::unique_ptr<ScriptedProtocolHandler> made;
  ScriptedProtocolHandler& handler;
};

// --- command lines ---------------------------------------------------------

struct CommandLineCase {
  const char* name;
  std::function<bool(ScriptedProtocolHandler&)> operation;
  const char* reply;
  std::string line;
};

class CommandLineTest : public RegisterProtocolTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, SendsTheLineAndAcceptsTheReply) {
  // One reply is scripted. Exactly one sent line and one read show that no retry happened.
  handler.replies.push_back(GetParam().reply);
  bool result = false;
  const auto lines = logOf([&] { result = GetParam().operation(handler); });
  EXPECT_TRUE(result) << joined(lines);
  ASSERT_EQ(handler.sent.size(), 1u);
  EXPECT_EQ(handler.sent[0], GetParam().line);
  EXPECT_EQ(handler.reads, 1);
}

// Each case pairs an operation with the reply that acknowledges it and the exact line expected on
// the wire: "wh,register,sub,value" for writes and "rh,register,sub," for reads. Run and Config
// both write register 1 subregister 2, with 2 and 1. Floats travel as the hex of their bit
// pattern: 0.0f gives 0 but -0.0f gives 80000000.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Run", [](auto& h) { return h.transitionToRunState(); }, "wh,0,2\n",
                        "wh,1,2,2\n"},
        CommandLineCase{"Config", [](auto& h) { return h.transitionToConfigState(); }, "wh,0,1\n",
                        "wh,1,2,1\n"},
        CommandLineCase{"AppMode",
                        [](auto& h) { return h.writeRegister(3, 1, std::uint8_t{2}); },
                        "wh,0,2\n", "wh,3,1,2\n"},
        CommandLineCase{"FloatOneAndAHalf", [](auto& h) { return h.writeRegister(2, 1, 1.5f); },
                        "wh,0,3fc00000\n", "wh,2,1,3fc00000\n"},
        CommandLineCase{"FloatZero", [](auto& h) { return h.writeRegister(2, 2, 0.0f); },
                        "wh,0,0\n", "wh,2,2,0\n"},
        CommandLineCase{"FloatNegativeZero", [](auto& h) { return h.writeRegister(2, 3, -0.0f); },
                        "wh,0,80000000\n", "wh,2,3,80000000\n"},
        CommandLineCase{"IntMinusOne",
                        [](auto& h) { return h.writeRegister(1, 2, std::int32_t{-1}); },
                        "wh,0,ffffffff\n", "wh,1,2,ffffffff\n"},
        CommandLineCase{"Uint16Write",
                        [](auto& h) { return h.writeRegister(31, 1, std::uint16_t{50000}); },
                        "wh,0,c350\n", "wh,31,1,c350\n"},
        CommandLineCase{"TextRead",
                        [](auto& h) {
                          std::string name;
                          return h.readProductName(name);
                        },
                        "rh,0,41\n", "rh,23,1,\n"},
        CommandLineCase{"Uint8Read",
                        [](auto& h) {
                          // The expected line for this uint8 read carries a NUL byte before its
                          // newline, so it is built with an explicit length of 10. The uint16 read
                          // below sends 0 in that place instead.
                          std::uint8_t part = 0;
                          return h.readRegister(30, 1, part);
                        },
                        "rh,0,7f\n", std::string("rh,30,1,\0\n", 10)},
        CommandLineCase{"Uint16Read",
                        [](auto& h) {
                          std::uint16_t port = 0;
                          return h.readRegister(31, 1, port);
                        },
                        "rh,0,c350\n", "rh,31,1,0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- write acknowledgements --------------------------------------------------

struct EchoCase {
  const char* name;
  const char* reply;
  bool isFloat;
};

class WriteEchoTest : public RegisterProtocolTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(WriteEchoTest, AcceptsEquivalentEchoesWithoutRetry) {
  // No log lines and a single read mean the echo was taken as matching the written value on the
  // first try.
  handler.replies.push_back(GetParam().reply);
  bool result = false;
  const auto lines = logOf([&] {
    result = GetParam().isFloat ? handler.writeRegister(2, 1, 1.5f)
                                : handler.writeRegister(1, 2, std::int32_t{2});
  });
  EXPECT_TRUE(result);
  EXPECT_TRUE(lines.empty()) << joined(lines);
  EXPECT_EQ(handler.reads, 1);
}

// Echoes differing only in leading zeros, a 0x prefix or hex letter case are accepted. So are
// replies preceded by stray bytes or by a fragment ending in a newline, and replies followed by
// trailing text.
INSTANTIATE_TEST_SUITE_P(
    Echoes, WriteEchoTest,
    ::testing::Values(EchoCase{"Plain", "wh,0,2\n", false}, EchoCase{"LeadingZero", "wh,0,02\n", false},
                      EchoCase{"Prefixed", "wh,0,0x2\n", false},
                      EchoCase{"UpperCaseFloat", "wh,0,3FC00000\n", true},
                      EchoCase{"BytesBeforeReply",
                               "\xaa\x01\x02\x0a\x7fgarbage wh,0,2\n", false},
                      EchoCase{"ReplyAfterFrameBytesAndNewline",
                               "\xab\x10\n\x33wh,0,2\ntrailing", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- read decoding -----------------------------------------------------------

TEST_F(RegisterProtocolTest, DecodesEachValueType) {
  // Each read takes the next reply in order. "1FF" read into a uint8 yields 255 and "10001" into a
  // uint16 yields 1, so the parsed value is cut to the target width. "  -1" read into a uint32
  // gives 0xFFFFFFFF.
  handler.replies = {"rh,0,1FF\n", "rh,0,10001\n", "rh,0,ffffffff\n", "rh,0,3fc00000\n",
                     "rh,0,  -1\n"};
  std::uint8_t byte = 0;
  std::uint16_t word = 0;
  std::int32_t signedWord = 0;
  float real = 0.0f;
  std::uint32_t negated = 0;
  const auto lines = logOf([&] {
    EXPECT_TRUE(handler.readRegister(30, 1, byte));
    EXPECT_TRUE(handler.readRegister(31, 1, word));
    EXPECT_TRUE(handler.readRegister(1, 2, signedWord));
    EXPECT_TRUE(handler.readRegister(2, 1, real));
    EXPECT_TRUE(handler.readRegister(1, 2, negated));
  });
  EXPECT_EQ(byte, 255);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(signedWord, -1);
  EXPECT_EQ(real, 1.5f);
  EXPECT_EQ(negated, 0xFFFFFFFFu);
  EXPECT_TRUE(lines.empty()) << joined(lines);
}

struct TextCase {
  const char* name;
  std::string value;
  std::string text;
};

class TextDecodingTest : public RegisterProtocolTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextDecodingTest, ReadsPairsUpToFifteenCharacters) {
  handler.replies.push_back("rh,0," + GetParam().value + "\n");
  // The name starts non-empty, so the Empty case shows that a successful read overwrites it with
  // an empty string.
  std::string name = "unchanged";
  logOf([&] { EXPECT_TRUE(handler.readProductName(name)); });
  EXPECT_EQ(name, GetParam().text);
}

// Each hex pair becomes one character. A trailing odd digit is ignored, a 00 pair ends the text,
// and twenty pairs keep only the first fifteen characters.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextDecodingTest,
    ::testing::Values(TextCase{"Abc", "414243", "ABC"}, TextCase{"TrailingDigit", "4142434", "ABC"},
                      TextCase{"TwentyPairs", "4142434445464748494a4b4c4d4e4f5051525354",
                               "ABCDEFGHIJKLMNO"},
                      TextCase{"ZeroByteEnds", "410042", "A"}, TextCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterProtocolTest, MetadataReadsUseTheirRegisters) {
  handler.replies = {"rh,0,5446\n", "rh,0,3432\n", "rh,0,312e32\n"};
  std::string product, serial, firmware;
  logOf([&] {
    EXPECT_TRUE(handler.readProductName(product));
    EXPECT_TRUE(handler.readSerialNumber(serial));
    EXPECT_TRUE(handler.readFirmwareVersion(firmware));
  });
  // Product name, serial number and firmware version read registers 23, 24 and 25, each with
  // subregister 1.
  EXPECT_EQ(handler.sent, (std::vector<std::string>{"rh,23,1,\n", "rh,24,1,\n", "rh,25,1,\n"}));
  EXPECT_EQ(product, "TF");
  EXPECT_EQ(serial, "42");
  EXPECT_EQ(firmware, "1.2");
}

// --- status codes ------------------------------------------------------------

struct StatusCase {
  int code;
  const char* text;
};

class StatusCodeTest : public RegisterProtocolTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCodeTest, ReadFailsAtOnceWithTheCodesText) {
  // The reply carries a listed nonzero status. The read must fail after one read with no retry,
  // log the code's text and then the generic failure, and leave value at 77.
  handler.replies.push_back("rh," + std::to_string(GetParam().code) + ",0\n");
  std::uint16_t value = 77;
  bool result = true;
  const auto lines = logOf([&] { result = handler.readRegister(31, 1, value); });
  EXPECT_FALSE(result);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(handler.reads, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{error(GetParam().text), error("Reading from sensor failed")}));
}

TEST_P(StatusCodeTest, WriteFailsAtOnceWithTheCodesText) {
  handler.replies.push_back("wh," + std::to_string(GetParam().code) + ",2\n");
  bool result = true;
  const auto lines = logOf([&] { result = handler.writeRegister(1, 2, std::int32_t{2}); });
  EXPECT_FALSE(result);
  EXPECT_EQ(handler.reads, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{error(GetParam().text), error("Writing to sensor failed")}));
}

// Codes 5 and 20 are missing on purpose; RetryTest expects them to be retried instead.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusCodeTest,
    ::testing::Values(StatusCase{1, "Wrong state"},
                      StatusCase{2, "Syntax error (timeout) value will be zero"},
                      StatusCase{3, "Trying to write a read-only parameter"},
                      StatusCase{4, "Trying to read a write-only parameter"},
                      StatusCase{16, "Invalid value (out of bounds)"}, StatusCase{17, "Action failed"},
                      StatusCase{18, "Invalid parameter ID"}, StatusCase{19, "Invalid parameter subID"}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

// --- the attempt loop ----------------------------------------------------------

struct RetryCase {
  const char* name;
  const char* firstReply;
};

class RetryTest : public RegisterProtocolTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, CountsAsAFailedAttemptAndReadsAgain) {
  // The first reply does not count as an acknowledgement and the second does. One warning, two
  // reads and still one sent line show that a retry reads again without resending.
  handler.replies = {GetParam().firstReply, "wh,0,2\n"};
  bool result = false;
  const auto lines = logOf([&] { result = handler.writeRegister(1, 2, std::int32_t{2}); });
  EXPECT_TRUE(result);
  EXPECT_EQ(handler.reads, 2);
  EXPECT_EQ(handler.sent.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{warn("Retrying to read response from sensor (attempt 1/20)")});
}

// Replies that count as failed attempts: a different echoed value, status codes with no listed
// text, a CR before the line feed, another command's reply, nothing at all, and a reply with no
// line feed.
INSTANTIATE_TEST_SUITE_P(
    Replies, RetryTest,
    ::testing::Values(RetryCase{"DifferentEcho", "wh,0,1\n"}, RetryCase{"Code5", "wh,5,2\n"},
                      RetryCase{"Code20", "wh,20,2\n"}, RetryCase{"CrLf", "wh,0,2\r\n"},
                      RetryCase{"OtherCommand", "rh,0,2\n"}, RetryCase{"Nothing", ""},
                      RetryCase{"NoLineFeed", "wh,0,2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds the full log of an exhausted exchange: twenty numbered warnings, the two acknowledgement
// errors, then the operation's own failure line.
std::vector<std::string> twentyAttempts(const std::string& failure) {
  std::vector<std::string> lines;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    lines.push_back(warn("Retrying to read response from sensor (attempt " + std::to_string(attempt) + "/20)"));
  }
  lines.push_back(error("Sensor acknowledgment not received"));
  lines.push_back(error("Check that the sensor is connected and powered on"));
  lines.push_back(error(failure));
  return lines;
}

// No replies are queued. The read must try exactly twenty times, leave value at 9 and log the full
// exhausted sequence.
TEST_F(RegisterProtocolTest, SilentSensorGivesTwentyWarningsAndTheErrors) {
  std::uint8_t value = 9;
  bool result = true;
  const auto lines = logOf([&] { result = handler.readRegister(30, 2, value); });
  EXPECT_FALSE(result);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(handler.reads, 20);
  EXPECT_EQ(lines, twentyAttempts("Reading from sensor failed"));
}

TEST_F(RegisterProtocolTest, CrLfRepliesNeverMatch) {
  // Twenty-five replies are queued but only twenty are read, because the attempt limit ends the
  // exchange before the script runs out.
  for (int i = 0; i < 25; ++i) {
    handler.replies.push_back("wh,0,1\r\n");
  }
  bool result = true;
  const auto lines = logOf([&] { result = handler.transitionToConfigState(); });
  EXPECT_FALSE(result);
  EXPECT_EQ(handler.reads, 20);
  auto expected = twentyAttempts("Writing to sensor failed");
  // The CONFIG transition logs its info line before any attempt begins.
  expected.insert(expected.begin(), info("Transitioning sensor to CONFIG state ..."));
  EXPECT_EQ(lines, expected);
}

TEST_F(RegisterProtocolTest, ClosedTransportFailsWithoutRetry) {
  // With the transport closed, the read fails after one read, with no retry warnings and only the
  // read failure line.
  handler.transportOpen = false;
  std::uint16_t value = 5;
  bool result = true;
  const auto lines = logOf([&] { result = handler.readRegister(31, 1, value); });
  EXPECT_FALSE(result);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(handler.reads, 1);
  EXPECT_EQ(lines, std::vector<std::string>{error("Reading from sensor failed")});
}

TEST_F(RegisterProtocolTest, UnsentCommandAwaitsNoReply) {
  // If sending fails, no read is made and only the send failure is logged.
  handler.sendSucceeds = false;
  bool result = true;
  const auto lines = logOf([&] { result = handler.writeRegister(3, 1, std::uint8_t{1}); });
  EXPECT_FALSE(result);
  EXPECT_EQ(handler.reads, 0);
  EXPECT_EQ(lines, std::vector<std::string>{error("Failed to send command to sensor")});
}

struct ConversionCase {
  const char* name;
  const char* reply;
  bool outOfRange;
};

class ConversionErrorTest : public RegisterProtocolTest,
                            public ::testing::WithParamInterface<ConversionCase> {};

// The handler does not catch conversion errors. Unparsable hex or an empty value escapes as
// std::invalid_argument, and an oversized status or value escapes as std::out_of_range. In both
// cases value keeps 3.
TEST_P(ConversionErrorTest, PropagatesTheStandardConversionError) {
  handler.replies.push_back(GetParam().reply);
  std::uint32_t value = 3;
  testing::internal::CaptureStdout();
  if (GetParam().outOfRange) {
    EXPECT_THROW(handler.readRegister(1, 2, value), std::out_of_range);
  } else {
    EXPECT_THROW(handler.readRegister(1, 2, value), std::invalid_argument);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, 3u);
}

// 100000000 in hex is one more than the largest uint32, which is why Beyond32Bits expects
// out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConversionErrorTest,
    ::testing::Values(ConversionCase{"NotHex", "rh,0,zz\n", false},
                      ConversionCase{"EmptyValue", "rh,0,\n", false},
                      ConversionCase{"HugeStatus", "rh,99999999999,0\n", true},
                      ConversionCase{"Beyond32Bits", "rh,0,100000000\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterProtocolTest, TextPairThatIsNotHexPropagates) {
  // The first pair is valid and the second is not. The read throws and name stays "kept", so no
  // partial text is written.
  handler.replies.push_back("rh,0,41zz\n");
  std::string name = "kept";
  testing::internal::CaptureStdout();
  EXPECT_THROW(handler.readProductName(name), std::invalid_argument);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(name, "kept");
}

TEST_F(RegisterProtocolTest, FailedMetadataReadLeavesTheString) {
  // Status 18 fails the read, and the string keeps its earlier contents.
  handler.replies.push_back("rh,18,0\n");
  std::string serial = "before";
  logOf([&] { EXPECT_FALSE(handler.readSerialNumber(serial)); });
  EXPECT_EQ(serial, "before");
}

// --- streaming start and stop --------------------------------------------------

TEST_F(RegisterProtocolTest, StartingTwiceStartsOneReader) {
  const auto lines = logOf([&] {
    // Both starts log, but readerRuns must stay 1, so the second start launches no second reader.
    // One stop logs once and ends streaming.
    handler.startStreaming();
    handler.startStreaming();
    handler.stopStreaming();
  });
  EXPECT_EQ(lines, (std::vector<std::string>{info("Streaming data ..."), info("Streaming data ..."),
                                             info("Data streaming has been stopped")}));
  EXPECT_EQ(handler.readerRuns.load(), 1);
  EXPECT_FALSE(handler.isStreaming());
}

TEST_F(RegisterProtocolTest, StoppingWhenNotStreamingIsSilent) {
  // Stopping without a start logs nothing and runs no reader.
  const auto lines = logOf([&] { handler.stopStreaming(); });
  EXPECT_TRUE(lines.empty()) << joined(lines);
  EXPECT_EQ(handler.readerRuns.load(), 0);
}

}  // namespace
}  // namespace protocol_test
