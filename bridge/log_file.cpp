#include "bridge/log_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "bridge/stderr_line.hpp"

namespace ftbridge {
namespace {

std::string absolute_path(const char* path) {
  if (path[0] == '/') return path;
  char directory[PATH_MAX];
  if (::getcwd(directory, sizeof directory) == nullptr) return path;
  return std::string(directory) + "/" + path;
}

}  // namespace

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
  if (moved != STDOUT_FILENO) return false;
  // Whoever watches the terminal or the journal sees the stream go quiet
  // here; this says where it went.
  stderr_line("Log continues in ", absolute_path(path));
  return true;
}

}  // namespace ftbridge
