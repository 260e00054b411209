#include "bridge/port_detection.hpp"
#include "bridge/stderr_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <vector>

namespace ftbridge {

std::string detect_serial_port(const std::string& prefix) {
  std::vector<std::string> found;
  // Every name is tried, so that the log shows all sensors present.
  for (int n = 0; n < kSensorPortCount; ++n) {
    const std::string path = prefix + std::to_string(n);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      continue;
    }
    ::close(fd);
    found.push_back(path);
    stderr_line("Found port: ", path);
  }
  if (found.empty()) {
    stderr_line("No USB serial ports found!");
    return {};
  }
  stderr_line("Using port: ", found.front());
  return found.front();
}

}  // namespace ftbridge
