#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// The sensor's wire frames, little-endian, handled in place as raw bytes:
// sync byte, status, fx..tz, timestamp, temperature, [acc xyz, ang xyz], crc.
// The CRC covers every byte between the sync byte and the CRC itself.
inline constexpr std::uint8_t COMPACT_FRAME_SYNC_BYTE = 0xAA;
inline constexpr std::uint8_t EXTENDED_FRAME_SYNC_BYTE = 0xAB;

struct CompactFrame {
  static constexpr std::size_t SIZE = 37;
  static constexpr std::uint8_t SYNC_BYTE = COMPACT_FRAME_SYNC_BYTE;
  std::uint8_t bytes[SIZE];
};

struct ExtendedFrame {
  static constexpr std::size_t SIZE = 61;
  static constexpr std::uint8_t SYNC_BYTE = EXTENDED_FRAME_SYNC_BYTE;
  std::uint8_t bytes[SIZE];
};

static_assert(sizeof(CompactFrame) == CompactFrame::SIZE, "compact frame must be 37 bytes");
static_assert(sizeof(ExtendedFrame) == ExtendedFrame::SIZE, "extended frame must be 61 bytes");

// Where each field starts, counted from the sync byte. Both layouts share
// the fields up to the temperature, so one decoding serves both; the
// extended frame's accelerations begin where the compact frame's CRC does.
namespace frame_offset {
inline constexpr std::size_t SYNC = 0;
inline constexpr std::size_t STATUS = 1;
inline constexpr std::size_t FX = 3;
inline constexpr std::size_t FY = 7;
inline constexpr std::size_t FZ = 11;
inline constexpr std::size_t TX = 15;
inline constexpr std::size_t TY = 19;
inline constexpr std::size_t TZ = 23;
inline constexpr std::size_t TIMESTAMP = 27;
inline constexpr std::size_t TEMPERATURE = 31;
inline constexpr std::size_t COMPACT_CRC = 35;
inline constexpr std::size_t ACC_X = 35;
inline constexpr std::size_t ACC_Y = 39;
inline constexpr std::size_t ACC_Z = 43;
inline constexpr std::size_t ANG_X = 47;
inline constexpr std::size_t ANG_Y = 51;
inline constexpr std::size_t ANG_Z = 55;
inline constexpr std::size_t EXTENDED_CRC = 59;
}  // namespace frame_offset

// The CRC stored in the last two bytes of a frame of `size` bytes.
std::uint16_t storedFrameCrc(const std::uint8_t* frame, std::size_t size);
// True when the CRC over bytes 1 .. size-3 equals the stored one.
bool frameCrcMatches(const std::uint8_t* frame, std::size_t size);

// Conversion of an accepted frame; a compact frame gives zero accelerations
// and angular rates.
SensorFrame toSensorFrame(const CompactFrame& frame);
SensorFrame toSensorFrame(const ExtendedFrame& frame);

}  // namespace tarvo
