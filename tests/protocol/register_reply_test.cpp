/*
 * Tests findRegisterReply, which looks in buffered text for the first whole reply of a given
 * command. It reports whether one was found, the spans of its status and value, and how many
 * leading bytes the caller may drop. The parameterised cases fix the consumed count for text with
 * and without a reply. Later tests check that a split reply is found once its rest arrives, and
 * that a megabyte with no reply leaves at most REGISTER_REPLY_MAX_PENDING bytes pending. The last
 * suite runs such long lines through the whole exchange, where each costs one retry.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "protocol/register_reply.hpp"
#include "scripted_protocol_handler.hpp"

namespace protocol_test {
namespace {

using tarvo::findRegisterReply;
using tarvo::REGISTER_REPLY_MAX_PENDING;

struct SearchCase {
  const char* name;
  std::string text;
  bool found;
  std::string status;  // when found
  std::string value;   // when found
  // The number of bytes the caller erases from the front before the next search. When a reply is
  // found, it ends just after that reply's newline.
  std::size_t consumed;
};

class ReplySearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ReplySearchTest, FindsTheFirstWholeReplyAndSaysWhatToDrop) {
  const SearchCase& c = GetParam();
  const tarvo::RegisterReply reply = findRegisterReply(c.text, "wh");
  EXPECT_EQ(reply.found, c.found);
  EXPECT_EQ(reply.consumed, c.consumed);
  if (c.found) {
    EXPECT_EQ(std::string(reply.status(c.text)), c.status);
    EXPECT_EQ(std::string(reply.value(c.text)), c.value);
  }
}

// Five bytes of stray data placed ahead of a reply. The explicit length is needed because the
// literal holds a zero byte.
const std::string FRAME_BYTES("\xAA\x00\x0A\x11\x22", 5);

// BehindFrameBytes consumes 5 + 7 = 12, so "rest" stays in the buffer. AfterACrLfLine consumes 8
// for the rejected CRLF line plus 7. When nothing is found, consumption stops where a partial
// reply could begin: 5 drops "junk\n" and keeps "wh,0,1".
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplySearchTest,
    ::testing::Values(
        SearchCase{"Plain", "wh,0,1\n", true, "0", "1", 7},
        SearchCase{"BehindFrameBytes", FRAME_BYTES + "wh,0,1\nrest", true, "0", "1", 12},
        SearchCase{"FirstOfTwo", "wh,5,2\nwh,0,2\n", true, "5", "2", 7},
        SearchCase{"EmptyValue", "wh,0,\n", true, "0", "", 6},
        SearchCase{"AfterACrLfLine", "wh,0,1\r\nwh,0,2\n", true, "0", "2", 15},
        SearchCase{"AfterAFalseStart", "wh,x,wh,0,3\n", true, "0", "3", 12},
        SearchCase{"ValueWithCommas", "wh,0,1,2\n", true, "0", "1,2", 9},
        // Not found: everything before a possible start is dropped.
        SearchCase{"SplitInTheCommand", FRAME_BYTES + "w", false, "", "", 5},
        SearchCase{"SplitInTheStatus", FRAME_BYTES + "wh,0", false, "", "", 5},
        SearchCase{"SplitInTheValue", "junk\nwh,0,1", false, "", "", 5},
        SearchCase{"CrLfOnly", "wh,0,1\r\n", false, "", "", 8},
        SearchCase{"OtherCommand", "rh,0,1\n", false, "", "", 7},
        SearchCase{"NoStatusDigits", "wh,,1\n", false, "", "", 6},
        SearchCase{"Nothing", "", false, "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplySearch, ASplitReplyIsFoundOnceTheRestArrives) {
  std::string text = FRAME_BYTES + "wh,0";
  tarvo::RegisterReply reply = findRegisterReply(text, "wh");
  ASSERT_FALSE(reply.found);
  // Erasing the consumed prefix keeps just "wh,0", which the appended ",1\n" completes into a
  // found reply.
  text.erase(0, reply.consumed);
  EXPECT_EQ(text, "wh,0");
  text += ",1\n";
  reply = findRegisterReply(text, "wh");
  ASSERT_TRUE(reply.found);
  EXPECT_EQ(std::string(reply.value(text)), "1");
}

struct LongCase {
  const char* name;
  std::string text;
};

class LongReplyTest : public ::testing::TestWithParam<LongCase> {};

// Nothing recursive runs on the text: a megabyte is searched at once, and
// what is kept while its end is awaited stays bounded.
TEST_P(LongReplyTest, IsNoReplyAndKeepsABoundedTail) {
  // The megabyte without a newline is no reply, and what stays pending is bounded. After a newline
  // it is still no reply, and a real reply appended after it is found.
  const std::string& text = GetParam().text;
  const tarvo::RegisterReply unfinished = findRegisterReply(text, "wh");
  EXPECT_FALSE(unfinished.found);
  EXPECT_LE(text.size() - unfinished.consumed, REGISTER_REPLY_MAX_PENDING);
  const std::string ended = text + "\n";
  const tarvo::RegisterReply whole = findRegisterReply(ended, "wh");
  EXPECT_FALSE(whole.found);
  const std::string followed = ended + "wh,0,2\n";
  const tarvo::RegisterReply next = findRegisterReply(followed, "wh");
  ASSERT_TRUE(next.found);
  EXPECT_EQ(std::string(next.value(followed)), "2");
}

constexpr std::size_t MEGABYTE = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Lines, LongReplyTest,
    ::testing::Values(LongCase{"MegabyteValue", "wh,0," + std::string(MEGABYTE, 'A')},
                      LongCase{"MegabyteOfStatusDigits", "wh," + std::string(MEGABYTE, '7') + ",1"},
                      LongCase{"MegabyteOfDigits", std::string(MEGABYTE, '7')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplySearch, AMegabyteOfReplyStartsEndsInAShortReply) {
  std::string text;
  // The text is many "wh,0," starts with one newline at the end. The reply found is the short
  // final "wh,0,\n", so its length from begin stays within the bound.
  while (text.size() < MEGABYTE) {
    text += "wh,0,";
  }
  text += "\n";
  const tarvo::RegisterReply reply = findRegisterReply(text, "wh");
  ASSERT_TRUE(reply.found);
  EXPECT_EQ(reply.consumed, text.size());
  EXPECT_LE(reply.consumed - reply.begin, REGISTER_REPLY_MAX_PENDING);
}

TEST(ReplyStatus, ReadsDecimalAndRefusesBeyondInt) {
  // The status is read as decimal, so "019" gives 19. Eleven nines exceed int and throw
  // std::out_of_range.
  EXPECT_EQ(tarvo::parseRegisterStatus("0"), 0);
  EXPECT_EQ(tarvo::parseRegisterStatus("019"), 19);
  EXPECT_THROW(tarvo::parseRegisterStatus("99999999999"), std::out_of_range);
}

// The register exchange on top: a megabyte line is one failed attempt, and
// the reply after it is taken.
class LongLineExchangeTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongLineExchangeTest, CostsOneAttempt) {
  ParsedConfig config;
  BusStorage bus;
  testing::internal::CaptureStdout();
  // Construction output is thrown away, so the second capture holds only the exchange's own lines.
  ScriptedProtocolHandler handler(config.get(), bus);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // The megabyte line is one failed attempt, and the following reply completes the CONFIG
  // transition on the second read.
  handler.replies = {GetParam().text + "\n", "wh,0,1\n"};
  const bool result = handler.transitionToConfigState();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(result);
  EXPECT_EQ(handler.reads, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{info("Transitioning sensor to CONFIG state ..."),
                                             warn("Retrying to read response from sensor (attempt 1/20)")}));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LongLineExchangeTest,
    ::testing::Values(LongCase{"MegabyteValue", "wh,0," + std::string(MEGABYTE, 'A')},
                      LongCase{"MegabyteOfStatusDigits", "wh," + std::string(MEGABYTE, '7') + ",1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace protocol_test
