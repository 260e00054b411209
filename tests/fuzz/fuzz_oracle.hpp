// What the fuzz targets share to judge an input: a failed oracle must stop the
// run like a crash, and values are compared bit for bit so that NaN counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

inline void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

inline float floatAt(const std::uint8_t* bytes, std::size_t offset) {
  float value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

template <typename Number>
bool sameBits(Number a, Number b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace fuzz
