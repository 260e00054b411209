#pragma once

#include <optional>
#include <string>

#include "driver/core/communication_interface.hpp"

namespace ftbridge {

constexpr const char* kTemplateConfig = "tarvo_binary.json";
constexpr const char* kRuntimeConfig = "tarvo_binary_runtime.json";

// The runtime copy's text from the template's text, with the same lines on
// standard error as create_runtime_config; false after the error line when
// the template is not a JSON value the copy can be made from. Apart from the
// files, so that any template text can be fed to it.
bool make_runtime_config_text(const std::string& templateText, const std::string& port,
                              int appSubmode, std::string& runtimeText);

// Writes a copy of the driver-configuration template with the serial port
// (unless empty) and the sensor sub-mode filled in. False, after a line on
// standard error, when the copy could not be written.
bool create_runtime_config(const std::string& templatePath, const std::string& runtimePath,
                           const std::string& port, int appSubmode);

// The interface a driver-configuration file names and where its sensor is
// reached: the "sensor_ip_address" of "Tarvo_Socket", the "network_interface"
// of the EtherCAT interfaces, the "com_port" of the serial ones; `address`
// holds nothing when that key is missing or not a string.
struct SensorInterface {
  tarvo::CommunicationInterface communicationInterface;
  std::string name;  // as the file writes it, for messages
  std::optional<std::string> address;
};

// Empty when the file cannot be read, is not JSON, or names no interface
// that the driver knows; the driver then reports the problem itself.
std::optional<SensorInterface> read_sensor_interface(const std::string& path);

// Whether the service looks for the sensor's serial port: on the two serial
// interfaces, and, as it always has, when the template names no interface it
// can tell (create_runtime_config or the driver then says what is wrong).
bool searches_serial_port(const std::optional<SensorInterface>& sensor);

// The one standard-error line that stands for the port search on an
// interface without a serial port, e.g.
// "Using Tarvo_Socket: sensor at 192.168.1.1, TCP port 23 (no serial port)".
std::string interface_line(const SensorInterface& sensor);

// Whether the interface that the runtime copy names delivers a frame only
// when asked (the EtherCAT interfaces): the driver refuses the blocking read
// there. False when the copy cannot be read, so that the driver reports the
// problem with the interface itself.
bool interface_polls(const std::string& runtimePath);

}  // namespace ftbridge
