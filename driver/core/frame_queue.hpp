#pragma once

#include <chrono>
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

// The one place a frame enters the queue: appends it stamped with the time
// now. The caller holds the Bus mutex.
inline void queueFrame(FrameQueue& frames, const SensorFrame& frame) {
  frames.push_back(QueuedFrame{frame, std::chrono::steady_clock::now()});
}

}  // namespace tarvo
