/*
 * Tests the X.25 CRC-16 against its standard check value and against a bit-at-a-time reference. It
 * then builds compact (37-byte) and extended (61-byte) frames by hand to test their conversion
 * into SensorFrame. The CheckCrcTest fixture runs with app mode 1 or 2 and copies a frame into a
 * scripted handler's frame buffer before calling checkCrc. It then follows the handler's error
 * counter as mismatches accumulate. The CRC covers everything after the sync byte up to the
 * checksum, which sits little-endian in the last two bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/crc16_x25.hpp"
#include "protocol/wire_frames.hpp"
#include "scripted_protocol_handler.hpp"

namespace protocol_test {
namespace {

// The CRC as the shift register computes it, one bit at a time.
std::uint16_t crcBitByBit(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // 0x8408 is the bit-reversed form of polynomial 0x1021, so each step shifts right and
      // consumes the byte least significant bit first.
      crc = static_cast<std::uint16_t>((crc & 1U) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

TEST(Crc16X25Test, StandardCheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(tarvo::crc16_x25(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()),
            0x906E);
  // With no bytes the register stays 0xFFFF, and the final complement turns that into 0x0000.
  EXPECT_EQ(tarvo::crc16_x25(nullptr, 0), 0x0000);
}

TEST(Crc16X25Test, AgreesWithTheBitByBitShiftRegister) {
  // The fixed seed makes any failing length repeat from run to run; lengths 0 to 199 include the
  // empty input.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 200; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) {
      byte = static_cast<std::uint8_t>(random());
    }
    ASSERT_EQ(tarvo::crc16_x25(bytes.data(), length), crcBitByBit(bytes.data(), length))
        << "length " << length;
  }
}

// Writes little-endian, so 0xDEADBEEF becomes EF BE AD DE at offset..offset+3.
void putU32(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void putFloat(std::vector<std::uint8_t>& frame, std::size_t offset, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  putU32(frame, offset, bits);
}

// A frame laid out byte by byte: sync, status 0x1234, fx..tz = 1..6 (or
// their negatives for the extended frame's extra fields), timestamp,
// temperature, then the CRC little-endian.
std::vector<std::uint8_t> handMadeFrame(bool extended) {
  // Compact is 1 sync + 2 status + 6×4 wrench + 4 timestamp + 4 temperature + 2 CRC = 37 bytes;
  // extended adds six more floats (24 bytes) for 61.
  std::vector<std::uint8_t> frame(extended ? 61 : 37, 0);
  frame[0] = extended ? 0xAB : 0xAA;
  frame[1] = 0x34;
  frame[2] = 0x12;
  for (int i = 0; i < 6; ++i) {
    // Wrench floats land at offsets 3, 7, …, 23, which is why the timestamp starts at 27.
    putFloat(frame, 3 + 4 * i, static_cast<float>(i + 1));
  }
  putU32(frame, 27, 0xDEADBEEF);
  putFloat(frame, 31, 36.5f);
  if (extended) {
    for (int i = 0; i < 6; ++i) {
      // The extra floats fill offsets 35 to 58, leaving 59 and 60 for the CRC.
      putFloat(frame, 35 + 4 * i, -0.5f * static_cast<float>(i + 1));
    }
  }
  // Skips the sync byte and the two CRC bytes, so the CRC covers 34 bytes of a compact frame or 58
  // of an extended one.
  const std::uint16_t crc = tarvo::crc16_x25(frame.data() + 1, frame.size() - 3);
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

TEST(WireFrameTest, CompactFrameConvertsWithZeroMotionFields) {
  const auto bytes = handMadeFrame(false);
  tarvo::CompactFrame frame;
  std::memcpy(frame.bytes, bytes.data(), bytes.size());
  const tarvo::SensorFrame converted = tarvo::toSensorFrame(frame);
  EXPECT_EQ(converted.status, 0x1234);
  EXPECT_EQ(converted.wrench.fx, 1.0f);
  EXPECT_EQ(converted.wrench.fy, 2.0f);
  EXPECT_EQ(converted.wrench.fz, 3.0f);
  EXPECT_EQ(converted.wrench.tx, 4.0f);
  EXPECT_EQ(converted.wrench.ty, 5.0f);
  EXPECT_EQ(converted.wrench.tz, 6.0f);
  EXPECT_EQ(converted.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(converted.temperature, 36.5f);
  // The compact layout has no motion fields, so conversion must leave all six at zero.
  for (float value : {converted.acceleration.x, converted.acceleration.y, converted.acceleration.z,
                      converted.angularRate.x, converted.angularRate.y, converted.angularRate.z}) {
    EXPECT_EQ(value, 0.0f);
  }
  EXPECT_TRUE(tarvo::frameCrcMatches(frame.bytes, 37));
}

TEST(WireFrameTest, ExtendedFrameCarriesAccelerationsAndAngularRates) {
  const auto bytes = handMadeFrame(true);
  tarvo::ExtendedFrame frame;
  std::memcpy(frame.bytes, bytes.data(), bytes.size());
  const tarvo::SensorFrame converted = tarvo::toSensorFrame(frame);
  EXPECT_EQ(converted.status, 0x1234);
  EXPECT_EQ(converted.wrench.tz, 6.0f);
  EXPECT_EQ(converted.timestamp, 0xDEADBEEFu);
  // -0.5 × (i+1) gives -0.5, -1.0, -1.5 for acceleration, then -2.0, -2.5, -3.0 for angular rate,
  // in the order written.
  EXPECT_EQ(converted.acceleration.x, -0.5f);
  EXPECT_EQ(converted.acceleration.y, -1.0f);
  EXPECT_EQ(converted.acceleration.z, -1.5f);
  EXPECT_EQ(converted.angularRate.x, -2.0f);
  EXPECT_EQ(converted.angularRate.y, -2.5f);
  EXPECT_EQ(converted.angularRate.z, -3.0f);
  EXPECT_TRUE(tarvo::frameCrcMatches(frame.bytes, 61));
}

// checkCrc of the protocol base, on the buffer the app mode selects.
class CheckCrcTest : public ::testing::TestWithParam<int> {
 protected:
  CheckCrcTest() {
    NewerConfig values;
    values.appMode = GetParam();
    config = std::make_unique<ParsedConfig>(values);
    // Discards whatever the handler prints while it is constructed, so the tests see no stray
    // output.
    testing::internal::CaptureStdout();
    handler = std::make_unique<ScriptedProtocolHandler>(config->get(), bus);
    testing::internal::GetCapturedStdout();
    // App mode 2 selects the extended layout and mode 1 the compact one, matching the
    // instantiation names.
    frame = handMadeFrame(GetParam() >= 2);
  }
  bool check(const std::vector<std::uint8_t>& bytes) {
    // Assumes the handler's frame buffer holds at least the 37 or 61 bytes copied in.
    std::memcpy(handler->frameBuffer(), bytes.data(), bytes.size());
    return handler->checkCrc();
  }

  std::unique_ptr<ParsedConfig> config;
  BusStorage bus;
  std::unique_ptr<ScriptedProtocolHandler> handler;
  std::vector<std::uint8_t> frame;
};

TEST_P(CheckCrcTest, GoodFrameLeavesTheCounter) {
  EXPECT_TRUE(check(frame));
  EXPECT_EQ(handler->getCrcErrorCount(), 0u);
}

TEST_P(CheckCrcTest, SyncByteIsNotCovered) {
  frame[0] = 0x00;
  EXPECT_TRUE(check(frame));
}

TEST_P(CheckCrcTest, BigEndianChecksumFails) {
  std::swap(frame[frame.size() - 2], frame[frame.size() - 1]);
  // Guards against a checksum whose two bytes are equal, where the swap would change nothing and
  // the failure expected below would not happen.
  ASSERT_NE(frame[frame.size() - 2], frame[frame.size() - 1]);
  EXPECT_FALSE(check(frame));
  EXPECT_EQ(handler->getCrcErrorCount(), 1u);
}

TEST_P(CheckCrcTest, EveryCoveredByteCountsOncePerMismatch) {
  const std::size_t covered = frame.size() - 3;
  // Indices 1 to size-3 are exactly the covered bytes; after the i-th flipped frame fails, the
  // counter must read i, so each mismatch adds exactly one.
  for (std::size_t i = 1; i <= covered; ++i) {
    auto changed = frame;
    changed[i] ^= 0x01;
    EXPECT_FALSE(check(changed)) << "byte " << i;
    EXPECT_EQ(handler->getCrcErrorCount(), i);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CheckCrcTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Compact" : "Extended"; });

}  // namespace
}  // namespace protocol_test
