/*
 * Checks and decodes one compact frame straight from its buffer, which must hold the full frame:
 * the checksum runs from index 1 up to the stored CRC field, and decoding reads each field
 * little-endian at its offset, leaving the checksum to the caller.
 */
#include "bridge_serial/legacy_frame.hpp"

#include "core/little_endian.hpp"
#include "protocol/crc16_x25.hpp"

namespace {

namespace offset = tarvo::frame_offset;
using tarvo::little_endian::readFloat;
using tarvo::little_endian::readU16;
using tarvo::little_endian::readU32;

}  // namespace

bool compact_frame_crc_ok(const std::uint8_t* frame) {
  return tarvo::crc16_x25(frame + 1, offset::COMPACT_CRC - 1) ==
         readU16(frame + offset::COMPACT_CRC);
}

CompactFrameFields decode_compact_frame(const std::uint8_t* frame) {
  CompactFrameFields f;
  f.status = readU16(frame + offset::STATUS);
  f.fx = readFloat(frame + offset::FX);
  f.fy = readFloat(frame + offset::FY);
  f.fz = readFloat(frame + offset::FZ);
  f.tx = readFloat(frame + offset::TX);
  f.ty = readFloat(frame + offset::TY);
  f.tz = readFloat(frame + offset::TZ);
  f.timestamp = readU32(frame + offset::TIMESTAMP);
  return f;
}
