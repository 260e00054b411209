#pragma once

#include <cstddef>
#include <cstdint>

#include "ethercat/coe_base_communication_interface_handler.hpp"

namespace tarvo {

// Newer sensor generation on EtherCAT ("CANopen_over_EtherCAT"): app mode,
// sub-mode, offsets and temperature coefficients by SDO, a 58-byte input
// image that carries the sensor's own timestamp.
class CoeCommunicationInterfaceHandler : public CoeBaseCommunicationInterfaceHandler {
 public:
  static constexpr std::size_t kInputImageSize = 58;

  using CoeBaseCommunicationInterfaceHandler::CoeBaseCommunicationInterfaceHandler;
  ~CoeCommunicationInterfaceHandler() override;

  bool configureSensorOperation() override;
  bool readProductName(std::string& productName) override;
  bool readSerialNumber(std::string& serialNumber) override;
  bool readFirmwareVersion(std::string& firmwareVersion) override;
  void streamingLoop() override;

  // Decodes one input image; accelerations and angular rates stay zero when
  // `forcesAndTorquesOnly`.
  static SensorFrame decodeInputImage(const std::uint8_t* image, bool forcesAndTorquesOnly);

 private:
  bool readText(std::uint8_t subindex, std::string& text);

  std::uint8_t inputImage[kInputImageSize]{};
};

}  // namespace tarvo
