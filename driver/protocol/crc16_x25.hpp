#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

// CRC-16/X-25 (reflected polynomial 0x8408, initial 0xFFFF, final XOR 0xFFFF),
// the checksum of both wire frames. Header-only so that programs which do not
// link the driver library can use it too.
inline std::uint16_t crc16_x25(const std::uint8_t* bytes, std::size_t length) {
  constexpr std::uint16_t reflectedPolynomial = 0x8408;
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 1U) {
        crc = static_cast<std::uint16_t>((crc >> 1) ^ reflectedPolynomial);
      } else {
        crc = static_cast<std::uint16_t>(crc >> 1);
      }
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

}  // namespace tarvo
