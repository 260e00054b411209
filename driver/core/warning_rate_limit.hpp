#pragma once

#include <chrono>
#include <cstdint>

namespace tarvo {

// For a warning that a peer can trigger at will (a datagram flood): the
// first occurrence is written at once, later ones are only counted, and
// their count is written at most once per interval, as the kernel's
// printk_ratelimit does. A flood then costs a line a second, not a line a
// datagram, and no occurrence goes untold. Time is the steady clock's.
class WarningRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration INTERVAL = std::chrono::seconds(1);

  // One occurrence at `now`. True: write its own line now. False: it is
  // counted among the held ones.
  bool occurred(Clock::time_point now) {
    if (held == 0 && (!anyLine || now - lastLine >= INTERVAL)) {
      anyLine = true;
      lastLine = now;
      return true;
    }
    ++held;
    return false;
  }

  // Occurrences are held back and not yet told.
  bool holding() const { return held != 0; }

  // The count of the held occurrences once an interval has passed since the
  // last line (write one line that tells it), else 0.
  std::uint64_t takeHeld(Clock::time_point now) {
    if (held == 0 || now - lastLine < INTERVAL) {
      return 0;
    }
    return takeHeldNow(now);
  }

  // The count of the held occurrences, whatever the time: for when nothing
  // will follow them (the stream ends).
  std::uint64_t takeHeldNow(Clock::time_point now) {
    const std::uint64_t count = held;
    held = 0;
    if (count != 0) {
      lastLine = now;
    }
    return count;
  }

 private:
  bool anyLine = false;
  Clock::time_point lastLine{};
  std::uint64_t held = 0;
};

}  // namespace tarvo
