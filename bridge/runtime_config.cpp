/*
 * Builds the driver's runtime configuration from a JSON template and reads back which sensor
 * interface a configuration file names. create_runtime_config reads the template text and hands it
 * to make_runtime_config_text, which parses it and fills it in through fill_runtime_config, then
 * dumps it with a four-blank indent before the result is written. read_sensor_interface parses a
 * file's "driver_config" for the interface name and for the address under the key address_key
 * picks. searches_serial_port, interface_line and interface_polls build on that result. Failures
 * come back as false or empty; only the creation path writes a line to standard error.
 */
#include "bridge/runtime_config.hpp"
#include "bridge/stderr_line.hpp"
#include "driver/core/close_on_exec_file.hpp"
#include "driver/core/communication_interface.hpp"

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ftbridge {

// Blanks per nesting level in the dumped runtime copy.
constexpr int kRuntimeConfigIndent = 4;

namespace {

// nlohmann's operator[] turns a null into an object but throws on any other non-object. A template
// such as {"driver_config": 5} therefore lands in the catch, writes the error line and returns
// false, as does text that is not JSON.
bool fill_runtime_config(std::istream& in, const std::string& port, int appSubmode,
                         nlohmann::json& document) {
  try {
    // Reads the first complete value; whatever follows it is not looked at.
    in >> document;
    // An empty port keeps whatever "com_port" the template holds, while "app_submode" is
    // overwritten every time.
    if (!port.empty()) {
      document["driver_config"]["communication_interface_params"]["com_port"] = port;
      stderr_line("Updated com_port to: ", port);
    }
    document["driver_config"]["sensor_operation_params"]["app_submode"] = appSubmode;
    stderr_line("Updated app_submode to: ", appSubmode);
    return true;
  } catch (const std::exception& error) {
    stderr_line("Error creating runtime config: ", error.what());
    return false;
  }
}

// The key of "communication_interface_params" that says where the sensor is.
const char* address_key(tarvo::CommunicationInterface communicationInterface) {
  // The socket interface is tested first. Every interface that is neither serial nor the socket
  // one falls through to "network_interface".
  if (communicationInterface == tarvo::CommunicationInterface::TarvoSocket) {
    return "sensor_ip_address";
  }
  return tarvo::usesSerialPort(communicationInterface) ? "com_port" : "network_interface";
}

// Text from the configuration file, kept to one line of the log.
std::string one_line(std::string text) {
  // Control bytes and DEL become '?', so a value holding a newline cannot start a second log line:
  // "COM\n3" prints as "COM?3". Bytes from 0x80 up pass unchanged.
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

bool make_runtime_config_text(const std::string& templateText, const std::string& port,
                              int appSubmode, std::string& runtimeText) {
  std::istringstream in(templateText);
  nlohmann::json document;
  if (!fill_runtime_config(in, port, appSubmode, document)) {
    return false;
  }
  // With nlohmann's default error handler, dump throws on a string that is not valid UTF-8, hence
  // this second catch after parsing succeeded.
  try {
    runtimeText = document.dump(kRuntimeConfigIndent);
    return true;
  } catch (const std::exception& error) {
    stderr_line("Error creating runtime config: ", error.what());
    return false;
  }
}

bool create_runtime_config(const std::string& templatePath, const std::string& runtimePath,
                           const std::string& port, int appSubmode) {
  std::string templateText;
  if (!tarvo::readFileText(templatePath, templateText)) {
    stderr_line("Failed to open template JSON file: ", templatePath);
    return false;
  }
  std::string runtimeText;
  if (!make_runtime_config_text(templateText, port, appSubmode, runtimeText)) {
    return false;
  }
  // A short copy (a full disk) would start the driver on a truncated file.
  if (!tarvo::writeFileText(runtimePath, runtimeText)) {
    stderr_line("Failed to create runtime JSON file: ", runtimePath);
    return false;
  }
  stderr_line("Runtime configuration created: ", runtimePath);
  return true;
}

std::optional<SensorInterface> read_sensor_interface(const std::string& path) {
  std::string text;
  if (!tarvo::readFileText(path, text)) {
    return std::nullopt;
  }
  // A missing "driver_config" or interface name makes at() throw, and a name that is not a string
  // makes get throw; either returns empty. Missing or non-object params, by contrast, still yield
  // a sensor whose address is empty.
  try {
    std::istringstream in(text);
    nlohmann::json document;
    in >> document;
    const nlohmann::json& config = document.at("driver_config");
    SensorInterface sensor{};
    sensor.name = config.at("communication_interface_name").get<std::string>();
    sensor.communicationInterface = tarvo::parseCommunicationInterface(sensor.name);
    const auto params = config.find("communication_interface_params");
    if (params != config.end() && params->is_object()) {
      const auto address = params->find(address_key(sensor.communicationInterface));
      if (address != params->end() && address->is_string()) {
        sensor.address = address->get<std::string>();
      }
    }
    return sensor;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// No readable interface counts as serial, so the port search still runs.
bool searches_serial_port(const std::optional<SensorInterface>& sensor) {
  return !sensor || tarvo::usesSerialPort(sensor->communicationInterface);
}

std::string interface_line(const SensorInterface& sensor) {
  const tarvo::CommunicationInterface communicationInterface = sensor.communicationInterface;
  std::string line = "Using " + one_line(sensor.name) + ": ";
  // A missing address names the key that was looked for, e.g. "Using X: no com_port given (no
  // serial port)" for a serial interface. Only a serial interface with an address returns early,
  // without the "(no serial port)" suffix.
  if (!sensor.address) {
    line += std::string("no ") + address_key(communicationInterface) + " given";
  } else if (communicationInterface == tarvo::CommunicationInterface::TarvoSocket) {
    line += "sensor at " + one_line(*sensor.address) + ", TCP port " + tarvo::kSocketCommandPort;
  } else if (tarvo::usesSerialPort(communicationInterface)) {
    return line + "serial port " + one_line(*sensor.address);
  } else {
    line += "network interface " + one_line(*sensor.address);
  }
  return line + " (no serial port)";
}

bool interface_polls(const std::string& runtimePath) {
  const std::optional<SensorInterface> sensor = read_sensor_interface(runtimePath);
  return sensor && tarvo::isPolling(sensor->communicationInterface);
}

}  // namespace ftbridge
