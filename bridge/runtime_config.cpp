#include "bridge/runtime_config.hpp"
#include "bridge/stderr_line.hpp"
#include "driver/core/communication_interface.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>

namespace ftbridge {

constexpr int kRuntimeConfigIndent = 4;

namespace {

bool fill_runtime_config(std::istream& in, const std::string& port, int appSubmode,
                         nlohmann::json& document) {
  try {
    // Reads the first complete value; whatever follows it is not looked at.
    in >> document;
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

}  // namespace

bool make_runtime_config_text(const std::string& templateText, const std::string& port,
                              int appSubmode, std::string& runtimeText) {
  std::istringstream in(templateText);
  nlohmann::json document;
  if (!fill_runtime_config(in, port, appSubmode, document)) {
    return false;
  }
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
  std::ifstream in(templatePath);
  if (!in.is_open()) {
    stderr_line("Failed to open template JSON file: ", templatePath);
    return false;
  }
  nlohmann::json document;
  if (!fill_runtime_config(in, port, appSubmode, document)) {
    return false;
  }
  in.close();
  try {
    std::ofstream out(runtimePath, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
      stderr_line("Failed to create runtime JSON file: ", runtimePath);
      return false;
    }
    out << document.dump(kRuntimeConfigIndent);
    out.close();
    stderr_line("Runtime configuration created: ", runtimePath);
    return true;
  } catch (const std::exception& error) {
    stderr_line("Error creating runtime config: ", error.what());
    return false;
  }
}

bool interface_polls(const std::string& runtimePath) {
  std::ifstream in(runtimePath);
  if (!in) {
    return false;
  }
  try {
    nlohmann::json document;
    in >> document;
    const std::string name =
        document.at("driver_config").at("communication_interface_name").get<std::string>();
    return tarvo::isPolling(tarvo::parseCommunicationInterface(name));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ftbridge
