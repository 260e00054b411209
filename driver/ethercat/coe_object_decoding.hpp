#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// Decoding of what the EtherCAT handlers read from the sensor: the objects
// they upload and the fields of its input process data.

// The text of an uploaded text object: its bytes up to the first zero byte,
// at most `limit` of them.
std::string coeObjectText(const char* bytes, std::size_t limit);

// The first generation's serial number from the four bytes of its identity
// entry: "SN000" and the little-endian number.
std::string coeGen0SerialNumber(const std::uint8_t* bytes);

// Both sensors put the six wrench values, and each vector's three, next to
// one another as little-endian floats: fx, fy, fz, tx, ty, tz and x, y, z.
Wrench readCoeWrench(const std::uint8_t* bytes);
Vector3 readCoeVector(const std::uint8_t* bytes);

}  // namespace tarvo
