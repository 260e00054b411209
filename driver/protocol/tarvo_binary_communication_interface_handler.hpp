#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/serial_frame_reader.hpp"
#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"

namespace tarvo {

// "Tarvo_Binary": a newer-protocol sensor on a USB serial port. Commands
// and frames share the port; commands are exchanged only while the reader
// thread is stopped.
class TarvoBinaryCommunicationInterfaceHandler
    : public TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  TarvoBinaryCommunicationInterfaceHandler(const DriverConfiguration* configuration,
                                           FrameQueue* frames, std::mutex* frameMutex,
                                           std::uint32_t* newFrameCount,
                                           std::condition_variable* checkerCondition,
                                           std::condition_variable* dataCondition);
  ~TarvoBinaryCommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  bool sendCommand(const std::string& command) override;
  // A hang-up waits out the deadline: the serial port never reports Closed.
  ChannelRead receiveUntil(std::chrono::steady_clock::time_point deadline, char* buffer,
                           std::size_t size) override;
  void processFrames() override;

 protected:
  int fd = -1;
  bool synced = false;

 private:
  SerialFrameReader reader;
};

}  // namespace tarvo
