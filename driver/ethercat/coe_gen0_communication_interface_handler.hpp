#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ethercat/coe_base_communication_interface_handler.hpp"

namespace tarvo {

// First-generation sensor on EtherCAT ("CANopen_over_EtherCAT_gen0"): sinc
// length and offsets by SDO, a 77-byte input image in g and degrees per
// second, timestamps from the host clock.
class CoeGen0CommunicationInterfaceHandler : public CoeBaseCommunicationInterfaceHandler {
 public:
  static constexpr std::size_t kInputImageSize = 77;

  using CoeBaseCommunicationInterfaceHandler::CoeBaseCommunicationInterfaceHandler;
  ~CoeGen0CommunicationInterfaceHandler() override;

  bool configureSensorOperation() override;
  bool readProductName(std::string& productName) override;
  bool readSerialNumber(std::string& serialNumber) override;
  bool readFirmwareVersion(std::string& firmwareVersion) override;
  void startStreaming() override;
  void streamingLoop() override;

  // Decodes one input image; `timestampUs` is the host time since the stream started.
  static SensorFrame decodeInputImage(const std::uint8_t* image, std::uint32_t timestampUs);

 private:
  bool readText(std::uint16_t index, std::string& text);

  std::uint8_t inputImage[kInputImageSize]{};
  std::chrono::steady_clock::time_point streamStart{};
};

}  // namespace tarvo
