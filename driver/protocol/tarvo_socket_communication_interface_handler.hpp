#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"

namespace tarvo {

// Newer-protocol sensor on an IP network ("Tarvo_Socket"): register commands
// over a TCP connection to port 23, frames as UDP datagrams sent by the
// sensor to the host address and port stored in its registers.
class TarvoSocketCommunicationInterfaceHandler : public TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  TarvoSocketCommunicationInterfaceHandler(const DriverConfiguration* configuration,
                                           std::deque<SensorFrame>* frames, std::mutex* frameMutex,
                                           std::uint32_t* newFrameCount,
                                           std::condition_variable* checkerCondition,
                                           std::condition_variable* dataCondition);
  ~TarvoSocketCommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  std::uint16_t getUdpBroadcastPort() override { return udpPort; }
  std::string getUdpBroadcastAddress() override { return udpBroadcastAddress; }

  // One send of the whole line; never raises SIGPIPE on a closed connection.
  bool sendCommand(const std::string& command) override;
  // Appends received text until it holds `terminator` (true) or the
  // connection ends or fails (false). A sensor that stays silent for 1 s ends
  // the wait with true and whatever arrived, so the register layer retries.
  bool readResponse(char terminator, std::string& response) override;
  bool readResponseUntil(const ResponseCheck& complete, std::string& response) override;
  // The reader thread's body: validates and publishes the sensor's datagrams.
  void processFrames() override;

  bool connectTcp(const std::string& host);
  bool readUdpConfiguration();
  bool bindUdpSocket(std::uint16_t port);

 private:
  // Reads the connection for up to 1 s until `done` (given the text and
  // where the new bytes begin) holds; false when the connection ends.
  bool readUntil(const std::function<bool(std::string&, std::size_t)>& done,
                 std::string& response);

  int tcpSocket = -1;
  int udpSocket = -1;
  std::uint16_t udpPort = 0;
  std::string udpBroadcastAddress;
};

}  // namespace tarvo
