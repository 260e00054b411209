#include "ethercat/coe_object_decoding.hpp"

#include <cstring>

#include "core/little_endian.hpp"

namespace tarvo {

std::string coeObjectText(const char* bytes, std::size_t limit) {
  return std::string(bytes, strnlen(bytes, limit));
}

std::string coeGen0SerialNumber(const std::uint8_t* bytes) {
  return "SN000" + std::to_string(little_endian::readU32(bytes));
}

}  // namespace tarvo
