#pragma once

// The slave's side of the packet link: answers the stand-in master's requests
// for one simulated slave, and misbehaves on request as a real slave's link
// does: it can fall silent (a slave killed or unplugged) or lose a share of
// its frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "link_message.hpp"
#include "packet_socket.hpp"
#include "simulated_bus.hpp"

namespace ethercat_link {

class SlaveEndpoint {
 public:
  // `slave` is not owned and must outlive the endpoint.
  SlaveEndpoint(const std::string& interfaceName, soem_standin::SimulatedSlave& slave);

  bool isOpen() const { return socket_.isOpen(); }
  int openError() const { return socket_.openError(); }

  // Answers requests until `stop` is set; looks at it at least every 100 ms.
  void serve(const std::atomic<bool>& stop);

  // A slave that does not answer takes no request either.
  void setAnswering(bool answering) { answering_ = answering; }
  // Each frame is lost with this probability, half of them on their way to
  // the slave and half on their way back, after the slave acted on them.
  void setLossShare(double share);
  // Called on the serving thread with the state the slave reports after each
  // request that changed it.
  void onStateChange(std::function<void(std::uint16_t)> report);

 private:
  enum class Fate { delivered, lostOnTheWayIn, lostOnTheWayBack };

  Fate fate();
  Message answer(const Message& request);
  void reportState();

  PacketSocket socket_;
  soem_standin::SimulatedSlave& slave_;
  std::atomic<bool> answering_{true};
  std::mutex mutex_;  // guards the loss share, the random source and the report
  double lossShare_ = 0.0;
  std::mt19937 random_;
  std::function<void(std::uint16_t)> report_;
  std::optional<std::uint16_t> reportedState_;
  // A request sent again gets the same answer without being acted on twice.
  std::optional<Message> lastReply_;
};

}  // namespace ethercat_link
