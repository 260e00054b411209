#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "protocol/serial_port.hpp"

namespace tarvo {

// Outcome of one frame step of a serial reader.
enum class FrameStepOutcome { NoData, GoodFrame, DroppedFrame, OutOfSync };

// The frame reader both serial handlers run on their reader thread: waits
// for the port, cuts the stream into frames, keeps and regains frame
// synchronisation and drops frames whose CRC does not match. It works on the
// handler's own fields (descriptor, buffer, sync flag, CRC error counter),
// which it references; the generation selects the few rules that differ.
class SerialFrameReader {
 public:
  SerialFrameReader(SerialHandlerGeneration generation, const int& fd, std::uint8_t* buffer,
                    std::size_t frameSize, std::uint8_t syncByte, bool& synced,
                    std::uint32_t& crcErrorCount);

  // The reader thread's body: returns when `streaming` is found false or
  // after a select failure. `publishFrame` is called for every good frame,
  // which is then in the buffer.
  void processFrames(const std::atomic<bool>& streaming, const std::function<void()>& publishFrame);

  FrameStepOutcome tryReadFrame();
  bool checkSync();
  void resynchronize();

 private:
  int bytesWaiting() const;
  // A frame step once at least a frame's worth of bytes is known to wait.
  FrameStepOutcome readFrameStep();
  // Compares the computed CRC with the stored one; a mismatch counts.
  bool checkCrc();

  SerialHandlerGeneration generation;
  const int& fd;
  std::uint8_t* buffer;
  std::size_t frameSize;
  std::uint8_t syncByte;
  bool& synced;
  std::uint32_t& crcErrorCount;
};

}  // namespace tarvo
