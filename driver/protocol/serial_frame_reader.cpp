#include "protocol/serial_frame_reader.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "core/log.hpp"

namespace tarvo {
namespace {

// Bounds how long stopStreaming waits for the reader.
constexpr std::chrono::milliseconds WAIT_TIMEOUT{100};
// Bytes taken from the port per read: many frames per system call.
constexpr std::size_t READ_CHUNK_SIZE = 4096;

}  // namespace

SerialFrameReader::SerialFrameReader(SerialHandlerGeneration generation, const int& fd,
                                     std::uint8_t* buffer, std::size_t frameSize,
                                     std::uint8_t syncByte, bool& synced,
                                     std::uint32_t& crcErrorCount)
    : fd(fd),
      buffer(buffer),
      scanner(generation, frameSize, syncByte, synced, crcErrorCount),
      unread(READ_CHUNK_SIZE + frameSize) {}

DescriptorRead SerialFrameReader::readAvailable(std::chrono::steady_clock::time_point deadline) {
  if (unreadBegin == unreadEnd) {
    unreadBegin = unreadEnd = 0;
  } else if (unread.size() - unreadEnd < READ_CHUNK_SIZE) {
    // What is left is shorter than a frame plus a search window; move it
    // to the front so the next read has room.
    std::memmove(unread.data(), unread.data() + unreadBegin, unreadEnd - unreadBegin);
    unreadEnd -= unreadBegin;
    unreadBegin = 0;
  }
  const DescriptorRead read =
      waitAndRead(fd, unread.data() + unreadEnd, unread.size() - unreadEnd, deadline);
  unreadEnd += read.count;
  return read;
}

SerialFrameReader::FrameStepOutcome SerialFrameReader::tryReadFrame() {
  const FrameScanStep step =
      scanner.step(unread.data() + unreadBegin, unreadEnd - unreadBegin, buffer);
  unreadBegin += step.consumed;
  switch (step.event) {
    case FrameScanEvent::NeedMore: return FrameStepOutcome::NoData;
    case FrameScanEvent::GoodFrame: return FrameStepOutcome::GoodFrame;
    case FrameScanEvent::LostSync: return FrameStepOutcome::OutOfSync;
    case FrameScanEvent::DroppedFrame:
    case FrameScanEvent::Resynchronized:
      // The frame that ends a search only shows where the boundary is and
      // is not published: to the loop it is a dropped one.
      break;
  }
  return FrameStepOutcome::DroppedFrame;
}

void SerialFrameReader::drain(const std::atomic<bool>& streaming,
                              const std::function<void()>& publishFrame) {
  while (streaming.load()) {
    switch (tryReadFrame()) {
      case FrameStepOutcome::NoData: return;
      case FrameStepOutcome::GoodFrame: publishFrame(); break;
      case FrameStepOutcome::OutOfSync: logWarn("Lost synchronization, resynchronizing..."); break;
      case FrameStepOutcome::DroppedFrame: break;
    }
  }
}

void SerialFrameReader::processFrames(const std::atomic<bool>& streaming,
                                      const std::function<void()>& publishFrame) {
  // Bytes left from an earlier run belong to a stream that has ended.
  unreadBegin = unreadEnd = 0;
  scanner.restart();
  bool lastReadFailed = false;
  while (streaming.load()) {
    const DescriptorRead read = readAvailable(std::chrono::steady_clock::now() + WAIT_TIMEOUT);
    switch (read.result) {
      case DescriptorRead::Result::TimedOut: continue;
      case DescriptorRead::Result::WaitFailed:
        logError(std::string("select() error in processFrames: ") + std::strerror(read.error));
        return;
      case DescriptorRead::Result::Bytes:
        drain(streaming, publishFrame);
        lastReadFailed = false;
        continue;
      case DescriptorRead::Result::HungUp:
      case DescriptorRead::Result::ReadFailed: break;
    }
    // A failure that the next wait and read confirm will go on for ever; a
    // descriptor that went away shows in the wait itself. A hang-up (the
    // sensor unplugged) ends the reader instead of spinning on a port that
    // stays readable; the data-rate watchdog then reports the stopped data.
    if (lastReadFailed) {
      logError(std::string("read() error in processFrames: ") +
               (read.result == DescriptorRead::Result::HungUp ? "the port hung up"
                                                              : std::strerror(read.error)));
      return;
    }
    lastReadFailed = true;
  }
}

}  // namespace tarvo
