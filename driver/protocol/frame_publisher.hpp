#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// Hands one frame to the Bus under its producers' contract: append and count
// under the mutex, release it, then wake one checker and one data waiter.
inline void publishFrame(const SensorFrame& frame, std::deque<SensorFrame>* frames,
                         std::mutex* frameMutex, std::uint32_t* newFrameCount,
                         std::condition_variable* checkerCondition,
                         std::condition_variable* dataCondition) {
  {
    std::lock_guard<std::mutex> lock(*frameMutex);
    frames->push_back(frame);
    ++*newFrameCount;
  }
  checkerCondition->notify_one();
  dataCondition->notify_one();
}

}  // namespace tarvo
