#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Little-endian fields of the wire frames, the CANopen objects and the
// process images, read and written byte by byte whatever the host's order.
// Header-only, so programs that do not link the driver read frames with it too.
namespace tarvo::little_endian {

inline std::uint16_t readU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t readU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline float readFloat(const std::uint8_t* bytes) {
  const std::uint32_t raw = readU32(bytes);
  float value = 0.0f;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}

inline void writeU16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeU32(std::uint8_t* bytes, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
}

inline void writeFloat(std::uint8_t* bytes, float value) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, &value, sizeof(raw));
  writeU32(bytes, raw);
}

}  // namespace tarvo::little_endian
