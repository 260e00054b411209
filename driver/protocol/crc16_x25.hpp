#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

// CRC-16/X-25 (CRC-16/IBM-SDLC: polynomial 0x1021 reflected as 0x8408,
// initial 0xFFFF, final XOR 0xFFFF), the checksum of both wire frames.
// Computed a byte at a time without a table, which gives the same result as
// the bit-by-bit shift register in a fraction of the steps. Header-only so
// that programs which do not link the driver library can use it too.
inline std::uint16_t crc16_x25(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t d = static_cast<std::uint8_t>(bytes[i] ^ (crc & 0xFF));
    d = static_cast<std::uint8_t>(d ^ (d << 4));
    crc = static_cast<std::uint16_t>(((d << 8) | (crc >> 8)) ^ (d >> 4) ^ (d << 3));
  }
  return static_cast<std::uint16_t>(~crc);
}

}  // namespace tarvo
