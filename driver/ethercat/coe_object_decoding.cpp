/*
 * Turns bytes uploaded from the sensors, or read from their process data, into texts, serial
 * numbers and little-endian float vectors and wrenches.
 */
#include "ethercat/coe_object_decoding.hpp"

#include <cstring>

#include "core/little_endian.hpp"

namespace tarvo {

std::string coeObjectText(const char* bytes, std::size_t limit) {
  // strnlen never reads past `limit`, so an unterminated buffer yields exactly `limit` bytes.
  return std::string(bytes, strnlen(bytes, limit));
}

std::string coeGen0SerialNumber(const std::uint8_t* bytes) {
  return "SN000" + std::to_string(little_endian::readU32(bytes));
}

Vector3 readCoeVector(const std::uint8_t* bytes) {
  using little_endian::readFloat;
  Vector3 vector;
  vector.x = readFloat(bytes);
  vector.y = readFloat(bytes + 4);
  vector.z = readFloat(bytes + 8);
  return vector;
}

Wrench readCoeWrench(const std::uint8_t* bytes) {
  const Vector3 force = readCoeVector(bytes);
  // Torque begins at byte 12, after the three 4-byte force floats.
  const Vector3 torque = readCoeVector(bytes + 12);
  return Wrench{force.x, force.y, force.z, torque.x, torque.y, torque.z};
}

}  // namespace tarvo
