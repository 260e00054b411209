#include "protocol/descriptor_read.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

DescriptorRead waitAndRead(int fd, void* buffer, std::size_t size,
                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // A look after the deadline is the last one.
    const bool last = now >= deadline;
    const int waitMs =
        last ? 0
             : static_cast<int>(
                   std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      return {DescriptorRead::Result::WaitFailed, 0, errno};
    }
    if (ready > 0) {
      if ((readable.revents & POLLNVAL) != 0) {
        return {DescriptorRead::Result::WaitFailed, 0, EBADF};
      }
      // Readable, hung up or in error: the read tells which.
      const ssize_t count = ::read(fd, buffer, size);
      if (count > 0) {
        return {DescriptorRead::Result::Bytes, static_cast<std::size_t>(count), 0};
      }
      if (count == 0) {
        return {DescriptorRead::Result::HungUp, 0, 0};
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {DescriptorRead::Result::ReadFailed, 0, errno};
      }
    }
    // Interrupted, woken before the deadline or the readiness gone before
    // the read: look again for the time left.
    if (last) {
      return {DescriptorRead::Result::TimedOut, 0, 0};
    }
  }
}

}  // namespace tarvo
