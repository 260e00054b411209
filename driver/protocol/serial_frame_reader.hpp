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

// The frame reader both serial handlers run on their reader thread: waits
// for the port, reads what has arrived and takes frame steps over it, which
// the FrameScanner makes: it cuts the bytes into frames, keeps and regains
// synchronisation and drops frames whose CRC does not match. It works on the
// handler's own fields (descriptor, frame buffer, sync flag, CRC error
// counter), which it references; the generation selects the few rules that
// differ.
class SerialFrameReader {
 public:
  SerialFrameReader(SerialHandlerGeneration generation, const int& fd, std::uint8_t* buffer,
                    std::size_t frameSize, std::uint8_t syncByte, bool& synced,
                    std::uint32_t& crcErrorCount);

  // The reader thread's body: returns when `streaming` is found false, after
  // a select failure, or when the port hangs up or fails to read. A good
  // frame is in the buffer when `publishFrame` is called.
  void processFrames(const std::atomic<bool>& streaming, const std::function<void()>& publishFrame);

 private:
  enum class FrameStepOutcome { NoData, GoodFrame, DroppedFrame, OutOfSync };

  // One wait until `deadline` and a read appended to the unread bytes.
  DescriptorRead readAvailable(std::chrono::steady_clock::time_point deadline);
  // Takes frame steps over the unread bytes until they need more or
  // `streaming` is false.
  void drain(const std::atomic<bool>& streaming, const std::function<void()>& publishFrame);
  // One frame step over the bytes read so far; NoData when they are too few
  // to decide one, so the loop waits for the port. Never reads or waits.
  FrameStepOutcome tryReadFrame();

  const int& fd;
  std::uint8_t* buffer;
  FrameScanner scanner;
  // Bytes read from the port and not yet consumed: [unreadBegin, unreadEnd).
  std::vector<std::uint8_t> unread;
  std::size_t unreadBegin = 0;
  std::size_t unreadEnd = 0;
};

}  // namespace tarvo
