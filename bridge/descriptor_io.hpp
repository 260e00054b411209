#pragma once

#include <cstddef>

// Whole-block reads and writes on a blocking descriptor: the RTDE socket,
// and the legacy service's serial port.
namespace ftbridge {

// 0 when all `count` bytes went out, 1 as soon as one write fails. Never
// raises SIGPIPE on a socket whose peer has gone; a write interrupted by a
// handled signal is repeated.
int write_all(int fd, const void* bytes, std::size_t count);
// 0 when `count` bytes arrived, 1 at end of stream or on a failed read.
int read_all(int fd, void* buffer, std::size_t count);

}  // namespace ftbridge
