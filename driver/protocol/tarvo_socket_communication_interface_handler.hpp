#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"

namespace tarvo {

// Newer-protocol sensor on an IP network ("Tarvo_Socket"): register commands
// over a TCP connection to port 23, frames as UDP datagrams sent by the
// sensor to the host address and port stored in its registers.
class TarvoSocketCommunicationInterfaceHandler
    : public TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  using TarvoProtocolBaseCommunicationInterfaceHandler::
      TarvoProtocolBaseCommunicationInterfaceHandler;
  ~TarvoSocketCommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  std::uint16_t getUdpBroadcastPort() override { return udpPort; }
  std::string getUdpBroadcastAddress() override { return udpBroadcastAddress; }

  // One send of the whole line, made again only when a signal interrupted it
  // before any byte went; never raises SIGPIPE on a closed connection.
  bool sendCommand(const std::string& command) override;
  // A connection the sensor closed, or one that failed, is Closed at once. A
  // sensor that stays silent runs into the deadline, so the register layer
  // retries.
  ChannelRead receiveUntil(std::chrono::steady_clock::time_point deadline, char* buffer,
                           std::size_t size) override;
  // The reader thread's body: validates and publishes the sensor's datagrams.
  void processFrames() override;

  bool connectTcp(const std::string& host);
  bool readUdpConfiguration();
  bool bindUdpSocket(std::uint16_t port);

 protected:
  // Drops the datagrams queued on the socket before the stream begins.
  void flushQueuedInput() override;

 private:
  int tcpSocket = -1;
  int udpSocket = -1;
  std::uint16_t udpPort = 0;
  std::string udpBroadcastAddress;
};

}  // namespace tarvo
