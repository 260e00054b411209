#include "protocol/frame_scanner.hpp"

#include <cstring>

#include "protocol/wire_frames.hpp"

namespace tarvo {

FrameScanner::FrameScanner(SerialHandlerGeneration generation, std::size_t frameSize,
                           std::uint8_t syncByte, bool& synced, std::uint32_t& crcErrorCount)
    : generation(generation),
      frameSize(frameSize),
      syncByte(syncByte),
      synced(synced),
      crcErrorCount(crcErrorCount) {}

void FrameScanner::restart() {
  searching = false;
  consecutiveCrcFailures = 0;
}

bool FrameScanner::crcMatchesCounted(const std::uint8_t* data) {
  if (frameCrcMatches(data, frameSize)) {
    return true;
  }
  ++crcErrorCount;
  return false;
}

FrameScanStep FrameScanner::loseSync() {
  synced = false;
  searching = true;
  consecutiveCrcFailures = 0;
  // The search starts right after the byte taken for a frame start.
  return {FrameScanEvent::LostSync, 1};
}

FrameScanStep FrameScanner::step(const std::uint8_t* data, std::size_t size, std::uint8_t* frame) {
  if (searching) {
    return search(data, size);
  }
  if (size < frameSize) {
    return {FrameScanEvent::NeedMore, 0};
  }
  const bool syncByteFound = data[0] == syncByte;
  if (synced) {
    if (!syncByteFound) {
      return loseSync();
    }
    if (!crcMatchesCounted(data)) {
      if (++consecutiveCrcFailures >= MAX_CONSECUTIVE_CRC_FAILURES) {
        return loseSync();
      }
      return {FrameScanEvent::DroppedFrame, frameSize};
    }
  } else {
    // At a boundary without sync: the frame there restores it only whole.
    bool restored = false;
    if (generation == SerialHandlerGeneration::FirstGeneration) {
      crcErrorCount = 0;
      restored = syncByteFound && frameCrcMatches(data, frameSize);
    } else {
      restored = syncByteFound && crcMatchesCounted(data);
    }
    if (!restored) {
      return loseSync();
    }
    synced = true;
    crcErrorCount = 0;
  }
  consecutiveCrcFailures = 0;
  std::memcpy(frame, data, frameSize);
  return {FrameScanEvent::GoodFrame, frameSize};
}

FrameScanStep FrameScanner::search(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  for (;;) {
    const void* found = pos < size ? std::memchr(data + pos, syncByte, size - pos) : nullptr;
    if (found == nullptr) {
      // Ran dry: the next bytes are tested as a frame boundary again.
      searching = false;
      return {FrameScanEvent::NeedMore, size};
    }
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    if (size - pos < frameSize) {
      // A candidate whose frame has not fully arrived: wait for the rest.
      return {FrameScanEvent::NeedMore, pos};
    }
    if (crcMatchesCounted(data + pos)) {
      synced = true;
      searching = false;
      crcErrorCount = 0;
      consecutiveCrcFailures = 0;
      return {FrameScanEvent::Resynchronized, pos + frameSize};
    }
    // A false start: the next candidate may begin one byte later.
    ++pos;
  }
}

}  // namespace tarvo
