#pragma once

#include <string>

namespace ftbridge {

constexpr const char* kTemplateConfig = "tarvo_binary.json";
constexpr const char* kRuntimeConfig = "tarvo_binary_runtime.json";

// Writes a copy of the driver-configuration template with the serial port
// (unless empty) and the sensor sub-mode filled in. False, after a line on
// standard error, when the copy could not be written.
// The runtime copy's text from the template's text, with the same lines on
// standard error as create_runtime_config; false after the error line when
// the template is not a JSON value the copy can be made from.
bool make_runtime_config_text(const std::string& templateText, const std::string& port,
                              int appSubmode, std::string& runtimeText);

bool create_runtime_config(const std::string& templatePath, const std::string& runtimePath,
                           const std::string& port, int appSubmode);

// Whether the interface that the runtime copy names delivers a frame only
// when asked (the EtherCAT interfaces): the driver refuses the blocking read
// there. False when the copy cannot be read, so that the driver reports the
// problem with the interface itself.
bool interface_polls(const std::string& runtimePath);

}  // namespace ftbridge
