#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tarvo {

// Whole-file reads and writes on descriptors opened close-on-exec:
// std::ifstream and std::ofstream open without O_CLOEXEC, and a library never
// knows whether its caller starts a child while a file is open (the service
// writes its runtime copy while its settings threads run).

// The file's whole text into `text`; false when it does not open or a read
// fails.
inline bool readFileText(const std::string& path, std::string& text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  text.clear();
  char chunk[4096];
  bool read = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      read = got == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return read;
}

// Creates (mode 0666 less the umask) or empties the file and writes `text`;
// false when it does not open, or a write or the close fails (a full disk).
inline bool writeFileText(const std::string& path, const std::string& text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  bool written = true;
  for (std::size_t from = 0; from < text.size();) {
    const ssize_t put = ::write(fd, text.data() + from, text.size() - from);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      written = false;
      break;
    }
    from += static_cast<std::size_t>(put);
  }
  // Linux releases the descriptor even when close fails; it is not retried.
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace tarvo
