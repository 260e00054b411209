#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// Decoding of the objects the EtherCAT handlers upload from the sensor.

// The text of an uploaded text object: its bytes up to the first zero byte,
// at most `limit` of them.
std::string coeObjectText(const char* bytes, std::size_t limit);

// The first generation's serial number from the four bytes of its identity
// entry: "SN000" and the little-endian number.
std::string coeGen0SerialNumber(const std::uint8_t* bytes);

}  // namespace tarvo
