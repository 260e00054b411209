#include "protocol/serial_frame_reader.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.hpp"

namespace tarvo {
namespace {

// Bounds how long stopStreaming waits for the reader.
constexpr suseconds_t SELECT_TIMEOUT_US = 100000;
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

SerialFrameReader::ReadResult SerialFrameReader::readAvailable() {
  if (unreadBegin == unreadEnd) {
    unreadBegin = unreadEnd = 0;
  } else if (unread.size() - unreadEnd < READ_CHUNK_SIZE) {
    // What is left is shorter than a frame plus a search window; move it
    // to the front so the next read has room.
    std::memmove(unread.data(), unread.data() + unreadBegin, unreadEnd - unreadBegin);
    unreadEnd -= unreadBegin;
    unreadBegin = 0;
  }
  const ssize_t count = ::read(fd, unread.data() + unreadEnd, unread.size() - unreadEnd);
  if (count > 0) {
    unreadEnd += static_cast<std::size_t>(count);
    return ReadResult::Bytes;
  }
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ReadResult::Nothing;
  }
  // A readable port that gives nothing has hung up; other errors repeat.
  readError = count == 0 ? 0 : errno;
  return ReadResult::Failed;
}

FrameScanStep SerialFrameReader::scanStep() {
  const FrameScanStep step =
      scanner.step(unread.data() + unreadBegin, unreadEnd - unreadBegin, buffer);
  unreadBegin += step.consumed;
  return step;
}

void SerialFrameReader::drain(const std::atomic<bool>& streaming,
                              const std::function<void()>& publishFrame) {
  while (streaming.load()) {
    const FrameScanStep step = scanStep();
    switch (step.event) {
      case FrameScanEvent::NeedMore:
        return;
      case FrameScanEvent::GoodFrame:
        publishFrame();
        break;
      case FrameScanEvent::LostSync:
        logWarn("Lost synchronization, resynchronizing...");
        break;
      case FrameScanEvent::DroppedFrame:
      case FrameScanEvent::Resynchronized:
        break;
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
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    timeval timeout{0, SELECT_TIMEOUT_US};
    const int ready = select(fd + 1, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      logError(std::string("select() error in processFrames: ") + std::strerror(error));
      return;
    }
    if (ready == 0 || !FD_ISSET(fd, &readSet)) {
      continue;
    }
    const ReadResult result = readAvailable();
    if (result == ReadResult::Bytes) {
      drain(streaming, publishFrame);
    }
    // A failure that the next wait and read confirm will go on for ever; a
    // descriptor that went away shows in the wait itself.
    if (result == ReadResult::Failed && lastReadFailed) {
      logError(std::string("read() error in processFrames: ") +
               (readError == 0 ? "the port hung up" : std::strerror(readError)));
      return;
    }
    lastReadFailed = result == ReadResult::Failed;
  }
}

FrameStepOutcome SerialFrameReader::tryReadFrame() {
  FrameScanStep step = scanStep();
  if (step.event == FrameScanEvent::NeedMore && readAvailable() == ReadResult::Bytes) {
    step = scanStep();
  }
  switch (step.event) {
    case FrameScanEvent::GoodFrame:
      return FrameStepOutcome::GoodFrame;
    case FrameScanEvent::DroppedFrame:
      return FrameStepOutcome::DroppedFrame;
    case FrameScanEvent::LostSync:
      return FrameStepOutcome::OutOfSync;
    case FrameScanEvent::Resynchronized:
    case FrameScanEvent::NeedMore:
      break;
  }
  return FrameStepOutcome::NoData;
}

}  // namespace tarvo
