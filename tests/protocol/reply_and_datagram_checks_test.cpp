// The pure checks the first-generation and network handlers apply to what
// their sensors send: parameter lines and acknowledgements, and datagrams
// judged by size and source.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "protocol/datagram_check.hpp"
#include "protocol/gen0_reply.hpp"

namespace {

using tarvo::DatagramVerdict;

// One reply text and what both field lookups should give; when found is false, the serialNumber
// and productName members are not read and both outputs must keep their earlier value.
struct FieldCase {
  const char* name;
  std::string reply;
  bool found;
  std::string serialNumber;
  std::string productName;
};

class Gen0ParameterField : public testing::TestWithParam<FieldCase> {};

// Both lookups run on the same reply and must agree on found. The "unset" seeds show that a failed
// lookup leaves its output string untouched.
TEST_P(Gen0ParameterField, IsTakenFromTheFirstWholeParameterLine) {
  const FieldCase& c = GetParam();
  std::string serial = "unset";
  std::string product = "unset";
  EXPECT_EQ(tarvo::findGen0ParameterField(c.reply, tarvo::GEN0_SERIAL_NUMBER_FIELD, serial),
            c.found);
  EXPECT_EQ(tarvo::findGen0ParameterField(c.reply, tarvo::GEN0_PRODUCT_NAME_FIELD, product),
            c.found);
  EXPECT_EQ(serial, c.found ? c.serialNumber : "unset");
  EXPECT_EQ(product, c.found ? c.productName : "unset");
}

// Fields are counted from zero: the serial is field 2 and the product is field 5 of a line that
// starts with "p,". "short_line_skipped" passes over "p,0,1,2", which has only four fields, and
// takes "a" and "d" from the next line. "after_frame_bytes" shows that spaces and tabs inside a
// field are dropped, so "7 7" becomes "77" and "TK\t7" becomes "TK7". A trailing comma adds no
// empty sixth field, but empty fields between commas do count.
INSTANTIATE_TEST_SUITE_P(
    Replies, Gen0ParameterField,
    testing::Values(
        FieldCase{"plain", "p,0,12345,0,0,HGN-FT-USB,1.0\r\nr,0,p,0\r\n", true, "12345",
                  "HGN-FT-USB"},
        FieldCase{"after_frame_bytes", std::string("\xaa\x01\n", 3) + "p,0, 7 7,x,y,TK\t7\n",
                  true, "77", "TK7"},
        FieldCase{"short_line_skipped", "p,0,1,2\np,0,a,b,c,d\n", true, "a", "d"},
        FieldCase{"trailing_comma_adds_no_field", "p,0,a,b,c,\n", false, "", ""},
        FieldCase{"empty_fields_count", "p,0,,,,x\n", true, "", "x"},
        FieldCase{"no_parameter_line", "r,0,p,0\r\n", false, "", ""},
        FieldCase{"prefix_not_at_line_start", " p,0,1,2,3,4,5\n", false, "", ""}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// The acknowledgement counts only when the whole expected text is present. Bytes ahead of it on
// the same line do not stop the match, and a different letter (C instead of R) fails it.
TEST(Gen0Acknowledgement, IsSeenOnceCompleteAcrossReads) {
  EXPECT_FALSE(tarvo::gen0AcknowledgementReceived("r,0,R,", 0, "r,0,R,0"));
  EXPECT_TRUE(tarvo::gen0AcknowledgementReceived("\xaa\x0ar,0,R,0\r\n", 0, "r,0,R,0"));
  EXPECT_FALSE(tarvo::gen0AcknowledgementReceived("r,0,C,0\r\n", 0, "r,0,R,0"));
  // The first six bytes came in an earlier read: the seventh completes it.
  EXPECT_TRUE(tarvo::gen0AcknowledgementReceived("xr,0,R,0", 7, "r,0,R,0"));
}

// The family is written into the address as given, while the source text is always parsed as IPv4.
// received is the datagram's byte count, and expected is the configured sensor address text.
struct DatagramCase {
  const char* name;
  int family;
  const char* source;
  std::size_t received;
  const char* expected;
  DatagramVerdict verdict;
};

class Datagram : public testing::TestWithParam<DatagramCase> {};

// checkDatagram is passed 37 as the frame length. sourceText is checked only for the two verdicts
// that get as far as comparing sources.
TEST_P(Datagram, IsJudgedBySizeAndSource) {
  const DatagramCase& c = GetParam();
  sockaddr_storage source{};
  source.ss_family = static_cast<sa_family_t>(c.family);
  // inet_pton fills sin_addr even when the family says IPv6, so only ss_family decides whether
  // NotIpv4 is returned.
  inet_pton(AF_INET, c.source, &reinterpret_cast<sockaddr_in&>(source).sin_addr);
  std::string sourceText;
  EXPECT_EQ(tarvo::checkDatagram(c.received, source, c.expected, 37, sourceText), c.verdict);
  if (c.verdict == DatagramVerdict::UnexpectedSource || c.verdict == DatagramVerdict::CheckFrame) {
    EXPECT_EQ(sourceText, c.source);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Datagram,
    testing::Values(
        DatagramCase{"frame", AF_INET, "127.0.0.2", 37, "127.0.0.2", DatagramVerdict::CheckFrame},
        DatagramCase{"longer", AF_INET, "127.0.0.2", 4096, "127.0.0.2",
                     DatagramVerdict::CheckFrame},
        DatagramCase{"shorter_than_a_frame", AF_INET, "127.0.0.2", 36, "127.0.0.2",
                     DatagramVerdict::ShortFrame},
        DatagramCase{"too_short", AF_INET, "127.0.0.2", 3, "127.0.0.2",
                     DatagramVerdict::TooShort},
        DatagramCase{"too_short_before_source", AF_INET6, "0.0.0.0", 0, "127.0.0.2",
                     DatagramVerdict::TooShort},
        DatagramCase{"ipv6", AF_INET6, "127.0.0.2", 37, "127.0.0.2", DatagramVerdict::NotIpv4},
        DatagramCase{"any_address", AF_INET, "0.0.0.0", 37, "0.0.0.0",
                     DatagramVerdict::AnySource},
        DatagramCase{"other_sensor", AF_INET, "127.0.0.3", 37, "127.0.0.2",
                     DatagramVerdict::UnexpectedSource},
        DatagramCase{"host_name_never_matches", AF_INET, "127.0.0.1", 37, "localhost",
                     DatagramVerdict::UnexpectedSource}),
    [](const testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

}  // namespace
