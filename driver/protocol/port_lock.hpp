#pragma once

// One program per sensor port: whoever opens a port takes the exclusive lock
// that serial tools take on it (flock, as pyserial's exclusive=True does), so
// a second program is refused instead of mixing its commands into the
// stream. Header-only, for ftbridge-serial too, which does not link the
// driver library.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarvo {

enum class PortClaim { Claimed, HeldElsewhere, Failed };

// Takes the lock on an open port without waiting; errno tells why on Failed.
// The lock goes with the last close of the descriptor.
inline PortClaim claimPort(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return PortClaim::Claimed;
  }
  return errno == EWOULDBLOCK ? PortClaim::HeldElsewhere : PortClaim::Failed;
}

enum class PortProbe { Opens, HeldElsewhere, DoesNotOpen };

// What the port searches see of a device: it opens (read-write, not as the
// controlling terminal, without blocking) or not; one that another program
// holds, by the lock or by TIOCEXCL (EBUSY), is told apart. Nothing is sent
// and the device is closed again at once; a child that another thread starts
// meanwhile does not keep it open.
inline PortProbe probePort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return errno == EBUSY ? PortProbe::HeldElsewhere : PortProbe::DoesNotOpen;
  }
  const PortClaim claim = claimPort(fd);
  ::close(fd);
  return claim == PortClaim::HeldElsewhere ? PortProbe::HeldElsewhere : PortProbe::Opens;
}

// The one line that tells the user why a sensor that is plugged in was not
// taken.
inline std::string heldPortsLine(const std::vector<std::string>& paths) {
  std::string names;
  for (const std::string& path : paths) {
    names += (names.empty() ? "" : ", ") + path;
  }
  return paths.size() == 1 ? "Port " + names + " exists but another program holds it"
                           : "Ports " + names + " exist but other programs hold them";
}

}  // namespace tarvo
