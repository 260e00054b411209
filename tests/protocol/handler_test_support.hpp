#pragma once

// Pieces the handler tests share: the Bus members a handler publishes into,
// and helpers to look at captured log lines.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/frame_queue.hpp"
#include "core/test_support.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo::test {

inline std::string info(const std::string& text) { return "[tarvo_INFO] " + text; }
inline std::string warn(const std::string& text) { return "[tarvo_WARN] " + text; }
inline std::string error(const std::string& text) { return "[tarvo_ERROR] " + text; }
inline std::string driverLine(const std::string& text) { return "[tarvo_DRIVER] " + text; }

// The members of a Bus that a handler holds pointers to.
struct BusSlots {
  FrameQueue frames;
  std::mutex mutex;
  std::uint32_t newFrameCount = 0;
  std::condition_variable checkerCondition;
  std::condition_variable dataCondition;

  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::vector<SensorFrame> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<SensorFrame> taken;
    for (const QueuedFrame& queued : frames) {
      taken.push_back(queued.frame);
    }
    frames.clear();
    return taken;
  }
};

// Index of the first line equal to `line` at or after `from`, or npos.
inline std::size_t findLine(const std::vector<std::string>& lines, const std::string& line,
                            std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) {
      return i;
    }
  }
  return std::string::npos;
}

// True when `expected` occur in `lines` in this order (other lines between them allowed).
inline bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& line : expected) {
    const std::size_t found = findLine(lines, line, at);
    if (found == std::string::npos) {
      return false;
    }
    at = found + 1;
  }
  return true;
}

inline std::size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

inline std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Polls `condition` for at most `limit`; true once it holds.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(condition, limit);
}

}  // namespace tarvo::test
