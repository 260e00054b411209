#pragma once

// A raw packet socket for EtherCAT's EtherType bound to one network
// interface, opened as the real master opens its port: socket(PF_PACKET,
// SOCK_RAW), then bind. Both steps need CAP_NET_RAW.
// SOEM 1.4.0 opens its port without close-on-exec, and the master's end of
// the link does the same, so that what the driver makes of the socket shows;
// the slave double's end is close-on-exec.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ethercat_link {

using MacAddress = std::array<std::uint8_t, 6>;

enum class ChildAccess { CloseOnExec, InheritedAsSoemOpensIt };

class PacketSocket {
 public:
  explicit PacketSocket(const std::string& interfaceName,
                        ChildAccess access = ChildAccess::CloseOnExec);
  ~PacketSocket();
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // errno of the step that failed to open the socket.
  int openError() const { return openError_; }
  // The descriptor, or -1 when closed: the master's port shows it as SOEM's does.
  int descriptor() const { return fd_; }

  // One broadcast frame carrying `payload`; false when the link did not take it
  // (interface down or gone).
  bool send(const std::vector<std::uint8_t>& payload, const MacAddress& source);
  // The payload of the next frame of our EtherType, waiting until `deadline`
  // at most; nothing when none came.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::steady_clock::time_point deadline);

 private:
  // The one wait for frames; a signal does not end it early.
  bool waitReadable(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int openError_ = 0;
};

}  // namespace ethercat_link
