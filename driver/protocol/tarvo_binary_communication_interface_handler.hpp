#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/serial_frame_reader.hpp"
#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"

namespace tarvo {

// "Tarvo_Binary": a newer-protocol sensor on a USB serial port. Commands
// and frames share the port; commands are exchanged only while the reader
// thread is stopped.
class TarvoBinaryCommunicationInterfaceHandler : public TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  TarvoBinaryCommunicationInterfaceHandler(const DriverConfiguration* configuration,
                                           std::deque<SensorFrame>* frames, std::mutex* frameMutex,
                                           std::uint32_t* newFrameCount,
                                           std::condition_variable* checkerCondition,
                                           std::condition_variable* dataCondition);
  ~TarvoBinaryCommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  bool sendCommand(const std::string& command) override;
  bool readResponse(char terminator, std::string& response) override;
  bool readResponseUntil(const ResponseCheck& complete, std::string& response) override;
  void processFrames() override;

  bool configureSerialPort();
  FrameStepOutcome tryReadFrame() { return reader.tryReadFrame(); }

 protected:
  int fd = -1;
  bool synced = false;

 private:
  // Reads replies for up to 1 s until `done` (given the text and where the
  // new bytes begin) holds.
  bool readUntil(const std::function<bool(std::string&, std::size_t)>& done,
                 std::string& response);

  SerialFrameReader reader;
};

}  // namespace tarvo
