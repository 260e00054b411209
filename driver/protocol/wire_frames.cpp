#include "protocol/wire_frames.hpp"

#include <cstring>

#include "protocol/crc16_x25.hpp"

namespace tarvo {
namespace {

std::uint16_t readU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t readU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

float readF32(const std::uint8_t* bytes) {
  const std::uint32_t bits = readU32(bytes);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The fields both layouts share (offsets 1 to 34).
SensorFrame decodeCommonFields(const std::uint8_t* bytes) {
  SensorFrame frame;
  frame.status = readU16(bytes + frame_offset::STATUS);
  frame.wrench.fx = readF32(bytes + frame_offset::FX);
  frame.wrench.fy = readF32(bytes + frame_offset::FY);
  frame.wrench.fz = readF32(bytes + frame_offset::FZ);
  frame.wrench.tx = readF32(bytes + frame_offset::TX);
  frame.wrench.ty = readF32(bytes + frame_offset::TY);
  frame.wrench.tz = readF32(bytes + frame_offset::TZ);
  frame.timestamp = readU32(bytes + frame_offset::TIMESTAMP);
  frame.temperature = readF32(bytes + frame_offset::TEMPERATURE);
  return frame;
}

}  // namespace

std::uint16_t storedFrameCrc(const std::uint8_t* frame, std::size_t size) {
  return readU16(frame + size - 2);
}

bool frameCrcMatches(const std::uint8_t* frame, std::size_t size) {
  return crc16_x25(frame + 1, size - 3) == storedFrameCrc(frame, size);
}

SensorFrame toSensorFrame(const CompactFrame& frame) {
  return decodeCommonFields(frame.bytes);
}

SensorFrame toSensorFrame(const ExtendedFrame& frame) {
  SensorFrame result = decodeCommonFields(frame.bytes);
  result.acceleration.x = readF32(frame.bytes + frame_offset::ACC_X);
  result.acceleration.y = readF32(frame.bytes + frame_offset::ACC_Y);
  result.acceleration.z = readF32(frame.bytes + frame_offset::ACC_Z);
  result.angularRate.x = readF32(frame.bytes + frame_offset::ANG_X);
  result.angularRate.y = readF32(frame.bytes + frame_offset::ANG_Y);
  result.angularRate.z = readF32(frame.bytes + frame_offset::ANG_Z);
  return result;
}

}  // namespace tarvo
