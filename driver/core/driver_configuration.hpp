#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/communication_interface_params.hpp"
#include "core/sensor_operation_params.hpp"

namespace tarvo {

struct DriverOperationParams {
  bool runtimeVerbosity = true;
};

// The parsed and validated driver-configuration file.
struct DriverConfiguration {
  // Throws std::runtime_error when the file cannot be opened or parsed.
  explicit DriverConfiguration(const std::string& path);

  DriverConfiguration(const DriverConfiguration&) = delete;
  DriverConfiguration& operator=(const DriverConfiguration&) = delete;

  std::string productName;
  std::string serialNumber;
  std::string communicationInterfaceName;
  std::optional<bool> isTk7v;
  std::unique_ptr<BaseCommunicationInterfaceParams> communicationInterfaceParams;
  std::unique_ptr<BaseSensorOperationParams> sensorOperationParams;
  std::unique_ptr<DriverOperationParams> driverOperationParams;

 private:
  void parseConfigurationFile(const std::string& path);
};

}  // namespace tarvo
