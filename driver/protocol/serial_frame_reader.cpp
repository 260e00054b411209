#include "protocol/serial_frame_reader.hpp"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "protocol/wire_frames.hpp"

namespace tarvo {
namespace {

// Bounds how long stopStreaming waits for the reader.
constexpr suseconds_t SELECT_TIMEOUT_US = 100000;

}  // namespace

SerialFrameReader::SerialFrameReader(SerialHandlerGeneration generation, const int& fd,
                                     std::uint8_t* buffer, std::size_t frameSize,
                                     std::uint8_t syncByte, bool& synced,
                                     std::uint32_t& crcErrorCount)
    : generation(generation),
      fd(fd),
      buffer(buffer),
      frameSize(frameSize),
      syncByte(syncByte),
      synced(synced),
      crcErrorCount(crcErrorCount) {}

int SerialFrameReader::bytesWaiting() const {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) {
    return 0;
  }
  return count;
}

bool SerialFrameReader::checkCrc() {
  if (frameCrcMatches(buffer, frameSize)) {
    return true;
  }
  ++crcErrorCount;
  return false;
}

void SerialFrameReader::processFrames(const std::atomic<bool>& streaming,
                                      const std::function<void()>& publishFrame) {
  const int frameBytes = static_cast<int>(frameSize);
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
    // Only this thread takes bytes from the port, so a count once seen can
    // only grow: the port is asked again only when the bytes known to be
    // waiting no longer make a frame.
    int waiting = bytesWaiting();
    while (streaming.load() && waiting >= frameBytes) {
      switch (readFrameStep()) {
        case FrameStepOutcome::GoodFrame:
          publishFrame();
          waiting -= frameBytes;
          break;
        case FrameStepOutcome::OutOfSync:
          logWarn("Lost synchronization, resynchronizing...");
          resynchronize();
          waiting = 0;
          break;
        case FrameStepOutcome::DroppedFrame:
        case FrameStepOutcome::NoData:
          waiting -= frameBytes;
          break;
      }
      if (waiting < frameBytes) {
        waiting = bytesWaiting();
      }
    }
  }
}

FrameStepOutcome SerialFrameReader::tryReadFrame() {
  if (bytesWaiting() < static_cast<int>(frameSize)) {
    return FrameStepOutcome::NoData;
  }
  return readFrameStep();
}

FrameStepOutcome SerialFrameReader::readFrameStep() {
  const ssize_t count = ::read(fd, buffer, frameSize);
  if (generation == SerialHandlerGeneration::NewerProtocol) {
    if (count < 0) {
      return FrameStepOutcome::DroppedFrame;
    }
    if (static_cast<std::size_t>(count) < frameSize) {
      return FrameStepOutcome::OutOfSync;
    }
  }
  if (!checkSync()) {
    return FrameStepOutcome::OutOfSync;
  }
  return checkCrc() ? FrameStepOutcome::GoodFrame : FrameStepOutcome::DroppedFrame;
}

bool SerialFrameReader::checkSync() {
  const bool syncByteFound = buffer[0] == syncByte;
  if (synced) {
    synced = syncByteFound;
    return synced;
  }
  if (generation == SerialHandlerGeneration::FirstGeneration) {
    crcErrorCount = 0;
    if (!syncByteFound) {
      return false;
    }
    synced = frameCrcMatches(buffer, frameSize);
    return synced;
  }
  if (!syncByteFound) {
    return false;
  }
  if (!checkCrc()) {
    synced = false;
    return false;
  }
  synced = true;
  crcErrorCount = 0;
  return true;
}

void SerialFrameReader::resynchronize() {
  const int rest = static_cast<int>(frameSize) - 1;
  for (;;) {
    if (bytesWaiting() <= 0) {
      synced = false;
      return;
    }
    std::uint8_t byte = 0;
    if (::read(fd, &byte, 1) != 1 || byte != syncByte) {
      continue;
    }
    if (generation == SerialHandlerGeneration::FirstGeneration) {
      buffer[0] = syncByte;
    }
    if (bytesWaiting() < rest) {
      continue;
    }
    (void)::read(fd, buffer + 1, static_cast<std::size_t>(rest));
    if (checkCrc()) {
      synced = true;
      crcErrorCount = 0;
      return;
    }
  }
}

}  // namespace tarvo
