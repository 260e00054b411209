/*
 * Puts the calling process into a fresh network namespace, where loopback starts down, and raises
 * loopback by reading the flags of "lo" and writing them back with up and running set, through a
 * datagram socket opened only for those two ioctls.
 */
#include "private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_namespace {

void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // errno is saved before close, which may change it, so the message names the ioctl's error.
  const int savedErrno = errno;
  ::close(fd);
  if (!up) {
    throw std::runtime_error(std::string("bringing loopback up: ") + std::strerror(savedErrno));
  }
}

}  // namespace test_namespace
