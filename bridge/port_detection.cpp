#include "bridge/port_detection.hpp"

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
    std::cerr << "Found port: " << path << std::endl;
  }
  if (found.empty()) {
    std::cerr << "No USB serial ports found!" << std::endl;
    return {};
  }
  std::cerr << "Using port: " << found.front() << std::endl;
  return found.front();
}

}  // namespace ftbridge
