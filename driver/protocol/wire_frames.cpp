/*
 * Turns the sensor's raw little-endian frame bytes into SensorFrame values and checks their CRC.
 * One helper decodes the fields both layouts share, and the extended overload adds accelerations
 * and angular rates read from the same byte array. The CRC check hashes every byte between the
 * sync byte and the stored CRC with crc16_x25, then compares the result with the CRC read from the
 * frame's last two bytes.
 */
#include "protocol/wire_frames.hpp"

#include "core/little_endian.hpp"
#include "protocol/crc16_x25.hpp"

namespace tarvo {
namespace {

using little_endian::readFloat;
using little_endian::readU16;
using little_endian::readU32;

// The fields both layouts share (offsets 1 to 34).
SensorFrame decodeCommonFields(const std::uint8_t* bytes) {
  // The fields the helper does not set keep SensorFrame's defaults.
  SensorFrame frame;
  frame.status = readU16(bytes + frame_offset::STATUS);
  frame.wrench.fx = readFloat(bytes + frame_offset::FX);
  frame.wrench.fy = readFloat(bytes + frame_offset::FY);
  frame.wrench.fz = readFloat(bytes + frame_offset::FZ);
  frame.wrench.tx = readFloat(bytes + frame_offset::TX);
  frame.wrench.ty = readFloat(bytes + frame_offset::TY);
  frame.wrench.tz = readFloat(bytes + frame_offset::TZ);
  frame.timestamp = readU32(bytes + frame_offset::TIMESTAMP);
  frame.temperature = readFloat(bytes + frame_offset::TEMPERATURE);
  return frame;
}

}  // namespace

std::uint16_t storedFrameCrc(const std::uint8_t* frame, std::size_t size) {
  return readU16(frame + size - 2);
}

bool frameCrcMatches(const std::uint8_t* frame, std::size_t size) {
  // For a compact frame of 37 bytes, the hash covers 34 bytes (offsets 1 to 34) and the stored CRC
  // is read at offset 35. A size below 3 has no such range.
  return crc16_x25(frame + 1, size - 3) == storedFrameCrc(frame, size);
}

SensorFrame toSensorFrame(const CompactFrame& frame) { return decodeCommonFields(frame.bytes); }

SensorFrame toSensorFrame(const ExtendedFrame& frame) {
  SensorFrame result = decodeCommonFields(frame.bytes);
  result.acceleration.x = readFloat(frame.bytes + frame_offset::ACC_X);
  result.acceleration.y = readFloat(frame.bytes + frame_offset::ACC_Y);
  result.acceleration.z = readFloat(frame.bytes + frame_offset::ACC_Z);
  result.angularRate.x = readFloat(frame.bytes + frame_offset::ANG_X);
  result.angularRate.y = readFloat(frame.bytes + frame_offset::ANG_Y);
  result.angularRate.z = readFloat(frame.bytes + frame_offset::ANG_Z);
  return result;
}

}  // namespace tarvo
