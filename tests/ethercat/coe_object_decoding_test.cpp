// Decoding of the objects the EtherCAT handlers upload: texts end at a zero
// byte or their limit, the first generation's serial number is little-endian.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ethercat/coe_object_decoding.hpp"

namespace {

TEST(CoeObjectText, EndsAtTheFirstZeroByteOrTheLimit) {
  const struct {
    std::string bytes;
    std::size_t limit;
    std::string text;
  } cases[] = {
      {std::string("HGN\0junk", 8), 16, "HGN"},
      {std::string(17, 'x'), 16, std::string(16, 'x')},
      {std::string(64, 'y'), 64, std::string(64, 'y')},
      {std::string(1, '\0'), 64, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvo::coeObjectText(c.bytes.data(), c.limit), c.text);
  }
}

TEST(CoeGen0SerialNumber, IsTheLittleEndianNumberAfterSn000) {
  const std::uint8_t bytes[4] = {0x45, 0x0C, 0x00, 0x00};
  EXPECT_EQ(tarvo::coeGen0SerialNumber(bytes), "SN0003141");
  const std::uint8_t highest[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(tarvo::coeGen0SerialNumber(highest), "SN0004294967295");
}

}  // namespace
