#include "bridge_serial/legacy_frame.hpp"

#include <cstring>

#include "protocol/crc16_x25.hpp"

namespace {

constexpr std::size_t kStatusOffset = 1;
constexpr std::size_t kWrenchOffset = 3;
constexpr std::size_t kTimestampOffset = 27;
constexpr std::size_t kCrcOffset = 35;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float lefloat(const std::uint8_t* p) {
  const std::uint32_t bits = le32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

bool compact_frame_crc_ok(const std::uint8_t* frame) {
  return tarvo::crc16_x25(frame + 1, kCrcOffset - 1) == le16(frame + kCrcOffset);
}

CompactFrameFields decode_compact_frame(const std::uint8_t* frame) {
  CompactFrameFields f;
  f.status = le16(frame + kStatusOffset);
  const std::uint8_t* w = frame + kWrenchOffset;
  f.fx = lefloat(w);
  f.fy = lefloat(w + 4);
  f.fz = lefloat(w + 8);
  f.tx = lefloat(w + 12);
  f.ty = lefloat(w + 16);
  f.tz = lefloat(w + 20);
  f.timestamp = le32(frame + kTimestampOffset);
  return f;
}
