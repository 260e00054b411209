#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/serial_port.hpp"

namespace tarvo {

// Frames in a row whose CRC fails while in sync before the frame boundary is
// no longer trusted and searched for again: a stream that slipped onto a
// byte equal to the sync byte inside its frames fails every CRC.
inline constexpr std::uint32_t MAX_CONSECUTIVE_CRC_FAILURES = 5;

// What one scan step found at the front of the unread bytes.
enum class FrameScanEvent {
  NeedMore,        // the bytes left do not decide anything yet
  GoodFrame,       // a frame to publish, copied to the caller's buffer
  DroppedFrame,    // in sync, bad CRC: the frame is dropped
  LostSync,        // the boundary is lost; the search begins
  Resynchronized,  // the search found a boundary; that frame is not published
};

struct FrameScanStep {
  FrameScanEvent event = FrameScanEvent::NeedMore;
  std::size_t consumed = 0;  // leading bytes the caller drops
};

// Cuts a byte stream into frames of one size and sync byte: keeps and
// regains synchronisation and drops frames whose CRC fails. No I/O: the
// caller keeps the bytes not yet consumed and offers them again with the
// ones that arrive next. The sync flag and CRC error counter are the
// handler's own fields, which it references.
class FrameScanner {
 public:
  FrameScanner(SerialHandlerGeneration generation, std::size_t frameSize, std::uint8_t syncByte,
               bool& synced, std::uint32_t& crcErrorCount);

  // One step over `data[0, size)`. A good frame's bytes are copied to
  // `frame` (frameSize bytes). Every step consumes bytes or needs more, and
  // looks at each byte a bounded number of times, so a loop of steps over
  // any input ends.
  FrameScanStep step(const std::uint8_t* data, std::size_t size, std::uint8_t* frame);

  // A new stream: forgets a search in progress (the sync flag is kept).
  void restart();

 private:
  FrameScanStep search(const std::uint8_t* data, std::size_t size);
  FrameScanStep loseSync();
  bool crcMatchesCounted(const std::uint8_t* data);

  SerialHandlerGeneration generation;
  std::size_t frameSize;
  std::uint8_t syncByte;
  bool& synced;
  std::uint32_t& crcErrorCount;
  bool searching = false;
  std::uint32_t consecutiveCrcFailures = 0;
};

}  // namespace tarvo
