#pragma once

// A real serial port forgets its exclusive-use flag (TIOCEXCL) at its last
// close; a pseudo-terminal keeps it for as long as its master is open, so a
// program that closes the port and opens it again is refused with EBUSY
// unless it runs as root. A simulated sensor on a pseudo-terminal owns one of
// these to behave like the port it stands for: whenever a program closes the
// slave, the flag is cleared.
//
// The doubles keep a descriptor of the slave open themselves, so every close
// seen here is a program's; the programs under test hold the port through one
// descriptor at a time, so each of their closes is their last.

#include <string>
#include <thread>

namespace pty_port {

class ExclusiveUseRelease {
 public:
  // `slave` stays owned by the caller and must stay open until this object
  // has been destroyed.
  ExclusiveUseRelease(int slave, const std::string& slavePath);
  ~ExclusiveUseRelease();
  ExclusiveUseRelease(const ExclusiveUseRelease&) = delete;
  ExclusiveUseRelease& operator=(const ExclusiveUseRelease&) = delete;

 private:
  void run();

  int slave_;
  int watch_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;
};

}  // namespace pty_port
