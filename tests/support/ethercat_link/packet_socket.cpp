/*
 * Wraps a raw packet socket bound to one interface and to EtherCAT's EtherType. send frames a
 * payload as an Ethernet broadcast with a given source address. receive waits until a deadline and
 * returns the payload of the first frame carrying that EtherType. When opening fails, the error is
 * kept in openError_ and fd_ stays negative, so send returns false and receive returns nothing.
 */
#include "packet_socket.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "link_message.hpp"

namespace ethercat_link {

namespace {

constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// 14 + 1500 = 1514 bytes, the largest standard frame; recv cuts anything longer to this size.
constexpr std::size_t kFrameBytes = kEthernetHeaderBytes + kMaxPayloadBytes;

}  // namespace

PacketSocket::PacketSocket(const std::string& interfaceName, ChildAccess access) {
  // Without SOCK_CLOEXEC the descriptor stays open in spawned children.
  const int type = access == ChildAccess::CloseOnExec ? SOCK_RAW | SOCK_CLOEXEC : SOCK_RAW;
  const int fd = ::socket(PF_PACKET, type, htons(kEtherType));
  if (fd < 0) {
    openError_ = errno;
    return;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kEtherType);
  address.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
  if (address.sll_ifindex == 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // if_nametoindex gives 0 for an unknown interface, which is reported as ENODEV. Otherwise
    // errno from bind is saved before close can change it.
    openError_ = address.sll_ifindex == 0 ? ENODEV : errno;
    ::close(fd);
    return;
  }
  // Stored only after a successful bind, so a socket that is not bound is never used.
  fd_ = fd;
}

PacketSocket::~PacketSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool PacketSocket::send(const std::vector<std::uint8_t>& payload, const MacAddress& source) {
  if (fd_ < 0) {
    return false;
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(kEthernetHeaderBytes + payload.size());
  frame.insert(frame.end(), kBroadcast.begin(), kBroadcast.end());
  frame.insert(frame.end(), source.begin(), source.end());
  // The EtherType goes in network byte order: 0x88, then 0xA4.
  frame.push_back(static_cast<std::uint8_t>(kEtherType >> 8));
  frame.push_back(static_cast<std::uint8_t>(kEtherType & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  for (;;) {
    // MSG_DONTWAIT makes a full send buffer, like a short send, return false at once instead of
    // blocking.
    const ssize_t sent = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(frame.size())) {
      return true;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

bool PacketSocket::waitReadable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Rounded up, so that a wait of less than a millisecond still waits.
    const int timeoutMs = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    // For example, with 2.7 ms left the cast truncates to 2 and poll waits 3 ms. With the deadline
    // already past it polls once without waiting.
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    // A poll that returns early before the deadline, or one interrupted by a signal, loops again
    // with the remaining time recomputed.
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

std::optional<std::vector<std::uint8_t>> PacketSocket::receive(
    std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame(kFrameBytes);
  // A frame that is not ours is skipped; the wait goes on until the deadline.
  while (waitReadable(deadline)) {
    // Non-blocking, so a readiness report that no longer holds ends in EAGAIN and a further wait
    // rather than blocking past the deadline.
    const ssize_t got = ::recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      // The interface went down or away: nothing comes, and callers that
      // wait again must not spin.
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(got);
    // Bytes 12 and 13 hold the EtherType; shorter frames and frames of other types are skipped.
    if (size < kEthernetHeaderBytes || frame[12] != (kEtherType >> 8) ||
        frame[13] != (kEtherType & 0xFF)) {
      continue;
    }
    // Ethernet padding after the message stays in the payload; decode ignores it.
    return std::vector<std::uint8_t>(frame.begin() + kEthernetHeaderBytes, frame.begin() + got);
  }
  return std::nullopt;
}

}  // namespace ethercat_link
