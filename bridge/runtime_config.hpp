#pragma once

#include <string>

namespace ftbridge {

constexpr const char* kTemplateConfig = "tarvo_binary.json";
constexpr const char* kRuntimeConfig = "tarvo_binary_runtime.json";

// Writes a copy of the driver-configuration template with the serial port
// (unless empty) and the sensor sub-mode filled in. False, after a line on
// standard error, when the copy could not be written.
bool create_runtime_config(const std::string& templatePath, const std::string& runtimePath,
                           const std::string& port, int appSubmode);

}  // namespace ftbridge
