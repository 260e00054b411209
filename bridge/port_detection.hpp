#pragma once

#include <string>

namespace ftbridge {

constexpr const char* kSensorPortPrefix = "/dev/ttyACM";
constexpr int kSensorPortCount = 256;

// Tries prefix + 0 to prefix + 255 and returns the lowest one that opens and
// that no other program holds, or an empty string; reports each found port
// and the choice on standard error, and, when none is found, the ports that
// other programs hold.
std::string detect_serial_port(const std::string& prefix = kSensorPortPrefix);

}  // namespace ftbridge
