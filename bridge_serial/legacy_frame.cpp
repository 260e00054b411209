#include "bridge_serial/legacy_frame.hpp"

#include <cstring>

#include "protocol/crc16_x25.hpp"

namespace {

namespace offset = tarvo::frame_offset;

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
  return tarvo::crc16_x25(frame + 1, offset::COMPACT_CRC - 1) == le16(frame + offset::COMPACT_CRC);
}

CompactFrameFields decode_compact_frame(const std::uint8_t* frame) {
  CompactFrameFields f;
  f.status = le16(frame + offset::STATUS);
  f.fx = lefloat(frame + offset::FX);
  f.fy = lefloat(frame + offset::FY);
  f.fz = lefloat(frame + offset::FZ);
  f.tx = lefloat(frame + offset::TX);
  f.ty = lefloat(frame + offset::TY);
  f.tz = lefloat(frame + offset::TZ);
  f.timestamp = le32(frame + offset::TIMESTAMP);
  return f;
}
