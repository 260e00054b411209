#include "bridge/runtime_config.hpp"
#include "bridge/stderr_line.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace ftbridge {

constexpr int kRuntimeConfigIndent = 4;

bool create_runtime_config(const std::string& templatePath, const std::string& runtimePath,
                           const std::string& port, int appSubmode) {
  std::ifstream in(templatePath);
  if (!in.is_open()) {
    stderr_line("Failed to open template JSON file: ", templatePath);
    return false;
  }
  try {
    nlohmann::json document;
    // Reads the first complete value; whatever follows it is not looked at.
    in >> document;
    in.close();

    if (!port.empty()) {
      document["driver_config"]["communication_interface_params"]["com_port"] = port;
      stderr_line("Updated com_port to: ", port);
    }
    document["driver_config"]["sensor_operation_params"]["app_submode"] = appSubmode;
    stderr_line("Updated app_submode to: ", appSubmode);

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

}  // namespace ftbridge
