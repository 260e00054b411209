// Driver-configuration text. Every input either parses or is refused with the
// parser's wrapped std::runtime_error; a parsed configuration, written out
// again, parses to the same values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/driver_configuration.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

using nlohmann::json;
using tarvo::DriverConfiguration;

// Every refusal's message must begin with this text; rfind at position 0 serves as a prefix test.
const std::string kErrorPrefix = "Error parsing driver configuration file: ";

// A float the parser reads back as the same float; infinities as numbers
// beyond the float range.
json floatValue(float value) {
  // JSON has no infinity, and nlohmann dumps one as null, so an infinity is written as a number
  // beyond the float range instead.
  if (std::isinf(value)) {
    return value > 0 ? 1e39 : -1e39;
  }
  // Widening to double is exact for every finite float, so the dumped number reads back as the
  // same float.
  return static_cast<double>(value);
}

json wrenchObject(const tarvo::Wrench& w) {
  return {{"fx", floatValue(w.fx)}, {"fy", floatValue(w.fy)}, {"fz", floatValue(w.fz)},
          {"tx", floatValue(w.tx)}, {"ty", floatValue(w.ty)}, {"tz", floatValue(w.tz)}};
}

bool isGen0(const std::string& name) {
  return name == "Tarvo_Binary_gen0" || name == "CANopen_over_EtherCAT_gen0";
}

// Rebuilds the JSON from the parsed values and picks keys by interface name: the two serial names
// get com_port and baudrate, Tarvo_Socket gets sensor_ip_address, and any other name gets
// network_interface.
json writtenOut(const DriverConfiguration& c) {
  json config;
  config["product_name"] = c.productName;
  config["serial_number"] = c.serialNumber;
  // is_tk7v is written only when present, so its absence also survives the round trip.
  if (c.isTk7v) {
    config["is_tk7v"] = *c.isTk7v;
  }
  const std::string& name = c.communicationInterfaceName;
  config["communication_interface_name"] = name;
  json interface = json::object();
  if (name == "Tarvo_Binary" || name == "Tarvo_Binary_gen0") {
    interface["com_port"] = c.communicationInterfaceParams->getComPort();
    interface["baudrate"] = c.communicationInterfaceParams->getBaudrate();
  } else if (name == "Tarvo_Socket") {
    interface["sensor_ip_address"] = c.communicationInterfaceParams->getSensorIpAddress();
  } else {
    interface["network_interface"] = c.communicationInterfaceParams->getNetworkInterface();
  }
  config["communication_interface_params"] = interface;
  const tarvo::BaseSensorOperationParams& sensor = *c.sensorOperationParams;
  json operation = json::object();
  if (isGen0(name)) {
    operation["sinc_length"] = sensor.getSincLength();
  } else {
    operation["app_mode"] = sensor.getAppMode();
    operation["app_submode"] = sensor.getAppSubmode();
    operation["temperature_coefficients"] = wrenchObject(sensor.getTemperatureCoefficients());
  }
  operation["wrench_offset"] = wrenchObject(sensor.getWrenchOffset());
  config["sensor_operation_params"] = operation;
  // Written only when present, and then only the verbosity.
  if (c.driverOperationParams) {
    config["driver_operation_params"] = {
        {"runtime_verbosity", c.driverOperationParams->runtimeVerbosity}};
  }
  return json{{"driver_config", config}};
}

// Compares with ==, so 0.0 and -0.0 count as the same component.
bool sameWrench(const tarvo::Wrench& a, const tarvo::Wrench& b) {
  return a.fx == b.fx && a.fy == b.fy && a.fz == b.fz && a.tx == b.tx && a.ty == b.ty &&
         a.tz == b.tz;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<DriverConfiguration> first;
  try {
    // Only std::runtime_error is caught; any other exception escapes and ends the run like a
    // crash.
    first = std::make_unique<DriverConfiguration>(DriverConfiguration::Text{text});
  } catch (const std::runtime_error& error) {
    check(std::string(error.what()).rfind(kErrorPrefix, 0) == 0);
    return 0;
  }
  check(first->communicationInterfaceParams != nullptr && first->sensorOperationParams != nullptr);

  // This parse is outside the try block, so if the written-out text is refused, the run stops
  // there.
  const DriverConfiguration second(DriverConfiguration::Text{writtenOut(*first).dump()});
  check(second.productName == first->productName);
  check(second.serialNumber == first->serialNumber);
  check(second.isTk7v == first->isTk7v);
  const std::string& name = first->communicationInterfaceName;
  check(second.communicationInterfaceName == name);
  check(second.communicationInterface == first->communicationInterface);
  // The parsed interface must count as first generation exactly for the two gen0 names.
  check(tarvo::isFirstGeneration(first->communicationInterface) == isGen0(name));
  // The port and baud rate are compared only for serial interfaces; the IP address and network
  // interface are written out but not compared.
  if (name == "Tarvo_Binary" || name == "Tarvo_Binary_gen0") {
    check(second.communicationInterfaceParams->getComPort() ==
          first->communicationInterfaceParams->getComPort());
    check(second.communicationInterfaceParams->getBaudrate() ==
          first->communicationInterfaceParams->getBaudrate());
  }
  const auto& a = *first->sensorOperationParams;
  const auto& b = *second.sensorOperationParams;
  if (isGen0(name)) {
    check(a.getSincLength() == b.getSincLength());
  } else {
    check(a.getAppMode() == b.getAppMode() && a.getAppSubmode() == b.getAppSubmode());
    check(sameWrench(a.getTemperatureCoefficients(), b.getTemperatureCoefficients()));
  }
  check(sameWrench(a.getWrenchOffset(), b.getWrenchOffset()));
  // Only whether driver operation parameters exist is compared, not their values.
  check((first->driverOperationParams == nullptr) == (second.driverOperationParams == nullptr));
  return 0;
}
