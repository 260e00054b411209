#pragma once

// The sensor's 37-byte compact frame as the legacy service reads it: straight
// from the receive buffer, little-endian fields at the protocol's offsets.

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/wire_frames.hpp"

constexpr std::size_t kCompactFrameSize = tarvo::CompactFrame::SIZE;
constexpr std::uint8_t kCompactSyncByte = tarvo::CompactFrame::SYNC_BYTE;

using CompactFrameBytes = std::array<std::uint8_t, kCompactFrameSize>;

// The checksum over bytes 1 to 34 against the little-endian value of bytes 35-36.
bool compact_frame_crc_ok(const std::uint8_t* frame);

struct CompactFrameFields {
  std::uint16_t status = 0;
  float fx = 0, fy = 0, fz = 0, tx = 0, ty = 0, tz = 0;
  std::uint32_t timestamp = 0;
};

CompactFrameFields decode_compact_frame(const std::uint8_t* frame);
