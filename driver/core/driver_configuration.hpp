#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "core/communication_interface.hpp"
#include "core/communication_interface_params.hpp"
#include "core/sensor_operation_params.hpp"

namespace tarvo {

struct DriverOperationParams {
  bool runtimeVerbosity = true;
};

// The parsed and validated driver-configuration file.
struct DriverConfiguration {
  // The contents of a configuration file, for parsing without a file.
  struct Text {
    std::string json;
  };

  // Throws std::runtime_error when the file cannot be opened or parsed.
  explicit DriverConfiguration(const std::string& path);
  // Parses `text` as the file's contents; throws std::runtime_error as the path form does.
  explicit DriverConfiguration(const Text& text);

  DriverConfiguration(const DriverConfiguration&) = delete;
  DriverConfiguration& operator=(const DriverConfiguration&) = delete;

  std::string productName;
  std::string serialNumber;
  std::string communicationInterfaceName;
  // What communicationInterfaceName names; everything that branches on the
  // interface reads this.
  CommunicationInterface communicationInterface = CommunicationInterface::TarvoBinary;
  std::optional<bool> isTk7v;
  std::unique_ptr<BaseCommunicationInterfaceParams> communicationInterfaceParams;
  std::unique_ptr<BaseSensorOperationParams> sensorOperationParams;
  std::unique_ptr<DriverOperationParams> driverOperationParams;

 private:
  void parseConfigurationFile(const std::string& path);
  void parseConfiguration(std::istream& stream);
};

}  // namespace tarvo
