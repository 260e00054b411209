#include "bridge/runtime_config.hpp"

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
    std::cerr << "Failed to open template JSON file: " << templatePath << std::endl;
    return false;
  }
  try {
    nlohmann::json document;
    // Reads the first complete value; whatever follows it is not looked at.
    in >> document;
    in.close();

    if (!port.empty()) {
      document["driver_config"]["communication_interface_params"]["com_port"] = port;
      std::cerr << "Updated com_port to: " << port << std::endl;
    }
    document["driver_config"]["sensor_operation_params"]["app_submode"] = appSubmode;
    std::cerr << "Updated app_submode to: " << appSubmode << std::endl;

    std::ofstream out(runtimePath, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
      std::cerr << "Failed to create runtime JSON file: " << runtimePath << std::endl;
      return false;
    }
    out << document.dump(kRuntimeConfigIndent);
    out.close();
    std::cerr << "Runtime configuration created: " << runtimePath << std::endl;
    return true;
  } catch (const std::exception& error) {
    std::cerr << "Error creating runtime config: " << error.what() << std::endl;
    return false;
  }
}

}  // namespace ftbridge
