#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base_communication_interface_handler.hpp"
#include "protocol/wire_frames.hpp"

namespace tarvo {

// First-generation sensor on a USB serial port ("Tarvo_Binary_gen0"): ASCII
// command lines, each answered by an "r,0,<letter>,0" acknowledgement, and in
// RUN a stream of 37-byte compact frames.
class TarvoBinaryGen0CommunicationInterfaceHandler : public BaseCommunicationInterfaceHandler {
 public:
  using BaseCommunicationInterfaceHandler::BaseCommunicationInterfaceHandler;
  ~TarvoBinaryGen0CommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  bool transitionToRunState() override;
  bool transitionToConfigState() override;
  bool configureSensorOperation() override;
  bool readProductName(std::string& productName) override;
  bool readSerialNumber(std::string& serialNumber) override;
  bool readFirmwareVersion(std::string& firmwareVersion) override;
  void startStreaming() override;
  void stopStreaming() override;

  // Writes the whole command with one write; false (and an ERROR line) only on failure.
  bool sendCommand(const std::string& command);
  // Gathers what the sensor sends into `response` until `expected` occurs in it
  // or 2 s have passed (then a WARN line); true either way. Throws
  // std::runtime_error on a select or read failure.
  bool readResponse(const std::string& expected, std::string& response);

  std::uint32_t getCrcErrorCount() const { return crcErrorCount; }
  const std::string& getProductName() const { return productName; }

 private:
  // Sends "p?" and returns the cleaned field `index` of the first parameter line.
  bool queryParameterField(std::size_t index, std::string& field);
  bool transition(const std::string& command, const std::string& acknowledgement,
                  const std::string& startLine, const std::string& doneLine);
  void processFrames();

  int fd = -1;
  bool synced = false;
  CompactFrame frameBuffer{};
  std::uint32_t crcErrorCount = 0;
  std::string productName;
};

}  // namespace tarvo
