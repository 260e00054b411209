#pragma once

// Configuration files and captured log lines for the EtherCAT tests; needs
// nothing of the master or the simulated sensor.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace ethercat_test {

inline const char* kGen0Name = "CANopen_over_EtherCAT_gen0";
inline const char* kGenAName = "CANopen_over_EtherCAT";

// A configuration file in its own temporary folder, removed with the object.
class ConfigFile {
 public:
  ConfigFile(const std::string& interfaceName, const std::string& networkInterface,
             const std::string& sensorOperationParams) {
    char pattern[] = "/tmp/tarvo-ethercat-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    directory = dir;
    path = directory + "/driver_config.json";
    std::ofstream out(path);
    out << "{\"driver_config\": {\"product_name\": \"FT\", \"serial_number\": \"SN\","
        << " \"communication_interface_name\": \"" << interfaceName << "\","
        << " \"communication_interface_params\": {\"network_interface\": \"" << networkInterface
        << "\"}, \"sensor_operation_params\": " << sensorOperationParams
        << ", \"driver_operation_params\": {\"runtime_verbosity\": true}}}\n";
  }
  ~ConfigFile() {
    std::remove(path.c_str());
    rmdir(directory.c_str());
  }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  std::string directory;
  std::string path;
};

inline std::string gen0Params(int sincLength = 64) {
  return "{\"sinc_length\": " + std::to_string(sincLength) +
         ", \"wrench_offset\": {\"fx\": 1.5, \"fy\": -2.0, \"fz\": 3.25, \"tx\": 0.5, \"ty\": "
         "-0.125, \"tz\": 4.0}}";
}

inline std::string genAParams(int appMode = 2, int appSubmode = 4) {
  return "{\"app_mode\": " + std::to_string(appMode) +
         ", \"app_submode\": " + std::to_string(appSubmode) +
         ", \"wrench_offset\": {\"fx\": 1.5, \"fy\": -2.0, \"fz\": 3.25, \"tx\": 0.5, \"ty\": "
         "-0.125, \"tz\": 4.0}, \"temperature_coefficients\": {\"fx\": 0.1, \"fy\": 0.2, "
         "\"fz\": 0.3, \"tx\": 0.4, \"ty\": 0.5, \"tz\": 0.6}}";
}

// Standard output captured at the descriptor, so the handlers' threads are caught too.
class CapturedOutput {
 public:
  CapturedOutput() { testing::internal::CaptureStdout(); }
  ~CapturedOutput() {
    if (!taken) {
      testing::internal::GetCapturedStdout();
    }
  }
  std::string take() {
    taken = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken = false;
};

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Lines whose level word is `level` and that end with `message` (or contain it
// when `whole` is false). The level word sits before the "] " that starts the text.
inline int countLines(const std::string& output, const std::string& level,
                      const std::string& message, bool whole = true) {
  int count = 0;
  for (const std::string& line : linesOf(output)) {
    const auto close = line.find("] ");
    if (close == std::string::npos) {
      continue;
    }
    const std::string head = line.substr(0, close);
    const std::string text = line.substr(close + 2);
    if (head.find(level) == std::string::npos) {
      continue;
    }
    if (whole ? text == message : text.find(message) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The text of every line of `level`, in order.
inline std::vector<std::string> messagesOf(const std::string& output, const std::string& level) {
  std::vector<std::string> messages;
  for (const std::string& line : linesOf(output)) {
    const auto close = line.find("] ");
    if (close != std::string::npos && line.substr(0, close).find(level) != std::string::npos) {
      messages.push_back(line.substr(close + 2));
    }
  }
  return messages;
}

}  // namespace ethercat_test
