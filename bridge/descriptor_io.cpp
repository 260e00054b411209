/*
 * Moves whole blocks through a blocking descriptor. write_all tries send first, so a socket never
 * raises SIGPIPE, and switches to plain write once send reports that the descriptor is not a
 * socket. read_all loops on read until the count is filled. Both retry after EINTR and return 0 on
 * success, 1 on failure.
 */
#include "bridge/descriptor_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ftbridge {

int write_all(int fd, const void* bytes, std::size_t count) {
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  bool isSocket = true;
  while (count > 0) {
    ssize_t written = 0;
    if (isSocket) {
      // MSG_NOSIGNAL: a controller that has closed the connection must not
      // end the process through SIGPIPE.
      written = ::send(fd, next, count, MSG_NOSIGNAL);
      // ENOTSOCK marks a non-socket such as a serial port; the cleared flag makes every later
      // round use write.
      if (written < 0 && errno == ENOTSOCK) {
        isSocket = false;
        continue;
      }
    } else {
      written = ::write(fd, next, count);
    }
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    // A short write leaves the rest for the next round: 10 bytes with 4 written loops again for 6.
    next += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

int read_all(int fd, void* buffer, std::size_t count) {
  auto* next = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t got = ::read(fd, next, count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A zero read is end of stream before `count` bytes arrived, so it fails like a read error.
    if (got <= 0) {
      return 1;
    }
    next += got;
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace ftbridge
