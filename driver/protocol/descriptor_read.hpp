#pragma once

#include <chrono>
#include <cstddef>

namespace tarvo {

// What one wait on a descriptor found.
struct DescriptorRead {
  enum class Result {
    Bytes,       // `count` bytes were read
    TimedOut,    // nothing arrived before the deadline
    HungUp,      // readable, but the read gave nothing: the peer has gone
    WaitFailed,  // the wait itself failed; `error` holds errno
    ReadFailed,  // the read failed; `error` holds errno
  };
  Result result = Result::TimedOut;
  std::size_t count = 0;
  int error = 0;
};

// The one way bytes are awaited on a serial port or a socket: waits until
// `deadline` for `fd` to become readable and reads what is there, at most
// `size` bytes, with one read call. Looks at least once, also when the
// deadline has passed. A signal (EINTR) and a readiness that vanished before
// the read (EAGAIN) are retried inside until the deadline, so no caller sees
// them. What a hang-up means is the caller's to decide.
DescriptorRead waitAndRead(int fd, void* buffer, std::size_t size,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace tarvo
