#include "bridge/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace ftbridge {

bool redirect_stdout_to(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::cout.flush();
  std::fflush(stdout);
  int moved = -1;
  do {
    moved = ::dup2(fd, STDOUT_FILENO);
  } while (moved < 0 && errno == EINTR);
  ::close(fd);
  return moved == STDOUT_FILENO;
}

}  // namespace ftbridge
