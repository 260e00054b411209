#include "bridge/port_detection.hpp"
#include "bridge/stderr_line.hpp"

#include <vector>

#include "protocol/port_lock.hpp"

namespace ftbridge {

std::string detect_serial_port(const std::string& prefix) {
  std::vector<std::string> found;
  std::vector<std::string> held;
  // Every name is tried, so that the log shows all sensors present.
  for (int n = 0; n < kSensorPortCount; ++n) {
    const std::string path = prefix + std::to_string(n);
    switch (tarvo::probePort(path)) {
      case tarvo::PortProbe::DoesNotOpen: continue;
      case tarvo::PortProbe::HeldElsewhere:
        // Passed over like a port that does not open: a second copy of the
        // service must not take the running one's sensor.
        held.push_back(path);
        continue;
      case tarvo::PortProbe::Opens:
        found.push_back(path);
        stderr_line("Found port: ", path);
        break;
    }
  }
  if (found.empty()) {
    stderr_line("No USB serial ports found!");
    // Without it the message sends the user to the cable of a sensor that
    // is plugged in and busy.
    if (!held.empty()) stderr_line(tarvo::heldPortsLine(held));
    return {};
  }
  stderr_line("Using port: ", found.front());
  return found.front();
}

}  // namespace ftbridge
