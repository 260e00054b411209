/*
 * Clears a pseudo-terminal slave's exclusive-use flag each time the slave path is closed, so a
 * program can reopen it without root. The constructor sets up an inotify watch for close events on
 * the path and a wake pipe, then starts a thread. The thread waits on both, drains every queued
 * event, and calls TIOCNXCL on the caller's slave descriptor when any close appeared. If setup
 * fails, the constructor prints why and starts no thread. The destructor then returns at once;
 * otherwise it writes to the pipe to end the thread and joins it.
 */
#include "exclusive_use_release.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pty_port {
namespace {

constexpr std::size_t kEventBufferSize = 4096;

}  // namespace

ExclusiveUseRelease::ExclusiveUseRelease(int slave, const std::string& slavePath) : slave_(slave) {
  // A double that cannot watch still works; only a program that reopens the
  // port without root then meets the flag, and this line says why.
  const char* failed = nullptr;
  // Stays at -1 unless pipe2 succeeds. Only a successful pipe is kept in the members.
  int wake[2] = {-1, -1};
  watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_ < 0) {
    failed = "inotify_init1";
  } else if (inotify_add_watch(watch_, slavePath.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    failed = "inotify_add_watch";
  } else if (pipe2(wake, O_CLOEXEC) != 0) {
    failed = "pipe2";
  }
  if (failed != nullptr) {
    std::fprintf(stderr, "%s: %s: the exclusive-use flag of %s outlives a close\n", failed,
                 std::strerror(errno), slavePath.c_str());
    // On failure only the inotify descriptor can be open. Setting it to -1 tells the destructor
    // there is nothing to stop.
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    return;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  thread_ = std::thread(&ExclusiveUseRelease::run, this);
}

ExclusiveUseRelease::~ExclusiveUseRelease() {
  if (watch_ < 0) return;
  const char stop = 0;
  // Retries only on EINTR. The byte itself is never read; readiness of the pipe is enough.
  while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::close(watch_);
}

void ExclusiveUseRelease::run() {
  // Aligned so the buffer can be read through inotify_event pointers.
  alignas(inotify_event) char events[kEventBufferSize];
  for (;;) {
    pollfd fds[2] = {{watch_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // An EINTR from a signal simply restarts the wait. Any other poll failure ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a pending stop wins over pending events.
    if (fds[1].revents != 0) return;
    bool closed = false;
    ssize_t count = 0;
    // The watch is non-blocking, so this loop drains every queued event and stops once read fails
    // with nothing left.
    while ((count = ::read(watch_, events, sizeof events)) > 0) {
      for (char* at = events; at < events + count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        closed = closed || (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0;
        // Each record is the fixed header followed by `len` bytes of name.
        at += sizeof(inotify_event) + event->len;
      }
    }
    // Several closes in one batch lead to a single ioctl. Its result is ignored.
    if (closed) (void)::ioctl(slave_, TIOCNXCL);
  }
}

}  // namespace pty_port
