#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// A frame as the Bus queues it, with the moment it was queued (steady clock):
// by it the tare tells a frame that is still arriving from the newest one a
// stream left behind when it stopped. The stamp is the host's; no wire format
// carries it, and the reads hand out the SensorFrame alone.
struct QueuedFrame {
  SensorFrame frame;
  std::chrono::steady_clock::time_point arrival;
};

using FrameQueue = std::deque<QueuedFrame>;

// Most frames the queue holds: a little over one second at the fastest rate
// a sensor streams at (3840 Hz), far above the 20 frames beyond which the
// blocking read skips to the newest. A driver that is active and not read
// keeps this many, the newest, instead of growing without end.
constexpr std::size_t FRAME_QUEUE_CAPACITY = 4096;

// The one place a frame enters the queue: appends it stamped with the time
// now, dropping the oldest when the queue is full. The caller holds the Bus
// mutex.
inline void queueFrame(FrameQueue& frames, const SensorFrame& frame) {
  if (frames.size() >= FRAME_QUEUE_CAPACITY) {
    frames.pop_front();
  }
  frames.push_back(QueuedFrame{frame, std::chrono::steady_clock::now()});
}

}  // namespace tarvo
