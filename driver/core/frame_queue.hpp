#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "core/log.hpp"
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

// The one place a read skips to the newest frame: drops every older one in
// one range removal and leaves the newest queued, so a reader that comes back
// before the next frame gets it again. An empty queue gives nullptr and the
// WARN line "Data buffer is empty". The caller holds the Bus mutex, which
// keeps the frame pointed to in place; the line is written under it.
inline const QueuedFrame* keepNewestFrame(FrameQueue& frames) {
  if (frames.empty()) {
    logWarn("Data buffer is empty");
    return nullptr;
  }
  frames.erase(frames.begin(), frames.end() - 1);
  return &frames.back();
}

}  // namespace tarvo
