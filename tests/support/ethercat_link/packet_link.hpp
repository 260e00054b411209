#pragma once

// The stand-in master's port on a real network interface: when no simulated
// bus is attached under the interface's name, the master reaches a slave
// double in another process over a packet socket, as SOEM reaches a real
// slave. A slave that is killed, unplugged or loses frames then shows as it
// does on real hardware: requests without replies, short working counters.
//
// One slave per link. Callers do not overlap (the handlers serialise their
// exchanges, and switch states only while nothing streams); a reply that
// comes too late for its request is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ethercat.h"
#include "link_message.hpp"
#include "packet_socket.hpp"
#include "simulated_bus.hpp"

namespace ethercat_link {

class PacketLink {
 public:
  // Nothing when the port cannot be opened (without CAP_NET_RAW, for one).
  static std::unique_ptr<PacketLink> open(const std::string& interfaceName);
  ~PacketLink();
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  // The bus through which the master's calls reach the slave on the link.
  soem_standin::SimulatedBus& bus() { return bus_; }
  // The packet socket's descriptor, for the port's sockhandle.
  int descriptor() const { return socket_.descriptor(); }
  // Asks who is on the link; afterwards the bus holds the slave that
  // answered, or none.
  void scan();
  // One cyclic exchange of slave 1's outputs and inputs, waiting `timeoutUs`
  // for the frame to come back: its working counter, or EC_NOFRAME.
  int exchangeProcessData(ecx_contextt& context, int timeoutUs);

  // A request, repeated until a reply comes or `limit` has passed.
  std::optional<Message> transact(Message request, std::chrono::microseconds limit);

 private:
  explicit PacketLink(const std::string& interfaceName);
  std::optional<Message> awaitLocked(const Message& request,
                                     std::chrono::steady_clock::time_point deadline);
  void stampLocked(Message& request);

  PacketSocket socket_;
  std::mutex mutex_;
  std::uint32_t session_ = 0;
  std::uint32_t sequence_ = 0;
  std::vector<std::unique_ptr<soem_standin::SimulatedSlave>> slaves_;
  soem_standin::SimulatedBus bus_;
};

}  // namespace ethercat_link
