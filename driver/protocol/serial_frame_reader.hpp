#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/descriptor_read.hpp"
#include "protocol/frame_scanner.hpp"
#include "protocol/serial_port.hpp"

namespace tarvo {

// Outcome of one frame step of a serial reader.
enum class FrameStepOutcome { NoData, GoodFrame, DroppedFrame, OutOfSync };

// The frame reader both serial handlers run on their reader thread: waits
// for the port, reads what has arrived and hands it to the FrameScanner,
// which cuts it into frames, keeps and regains synchronisation and drops
// frames whose CRC does not match. It works on the handler's own fields
// (descriptor, frame buffer, sync flag, CRC error counter), which it
// references; the generation selects the few rules that differ.
class SerialFrameReader {
 public:
  SerialFrameReader(SerialHandlerGeneration generation, const int& fd, std::uint8_t* buffer,
                    std::size_t frameSize, std::uint8_t syncByte, bool& synced,
                    std::uint32_t& crcErrorCount);

  // The reader thread's body: returns when `streaming` is found false, after
  // a select failure, or when the port hangs up or fails to read. A good
  // frame is in the buffer when `publishFrame` is called.
  void processFrames(const std::atomic<bool>& streaming, const std::function<void()>& publishFrame);

  // One frame step over what has arrived, reading the port once if that
  // does not decide a step; never waits.
  FrameStepOutcome tryReadFrame();

 private:
  // One wait until `deadline` and a read appended to the unread bytes.
  DescriptorRead readAvailable(std::chrono::steady_clock::time_point deadline);
  // Scans the unread bytes until they need more or `streaming` is false.
  void drain(const std::atomic<bool>& streaming, const std::function<void()>& publishFrame);
  FrameScanStep scanStep();

  const int& fd;
  std::uint8_t* buffer;
  FrameScanner scanner;
  // Bytes read from the port and not yet consumed: [unreadBegin, unreadEnd).
  std::vector<std::uint8_t> unread;
  std::size_t unreadBegin = 0;
  std::size_t unreadEnd = 0;
};

}  // namespace tarvo
