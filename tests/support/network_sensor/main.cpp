// Standalone network sensor: serves register commands on 127.0.0.2:23 and
// streams to 127.0.0.1:49152 in RUN until standard input ends. Run it where
// port 23 is free, e.g. inside `unshare --net` with loopback up.
//
//   network_sensor_sim [--wrench fx,fy,fz,tx,ty,tz]
//
// It streams --wrench (zeros by default). A line "wrench fx,fy,fz,tx,ty,tz" on
// standard input changes it; the program answers "ok " and the line once the
// frames carry it, or "error " and the line.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "network_sensor_simulator.hpp"
#include "newer_sensor/wrench_text.hpp"

namespace {

using newer_sensor::parseWrench;

bool setWrench(tarvo_sim::NetworkSensorSimulator& sensor, const std::string& text) {
  tarvo::Wrench wrench;
  if (!parseWrench(text, wrench)) return false;
  newer_sensor::FrameContent content = sensor.model().frameContent();
  content.wrench = wrench;
  sensor.model().setFrameContent(content);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wrench;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option != "--wrench" || i + 1 >= argc) {
      std::cerr << "usage: network_sensor_sim [--wrench fx,fy,fz,tx,ty,tz]\n";
      return 2;
    }
    wrench = argv[i + 1];
  }
  try {
    tarvo_sim::NetworkSensorSimulator sensor;
    sensor.setUdpTarget("127.0.0.1", 49152);
    if (!wrench.empty() && !setWrench(sensor, wrench)) {
      std::cerr << "network_sensor_sim: not a wrench: " << wrench << "\n";
      return 2;
    }
    std::cout << "sensor at " << sensor.address() << ":23" << std::endl;
    const std::string command = "wrench ";
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool done = line.compare(0, command.size(), command) == 0 &&
                        setWrench(sensor, line.substr(command.size()));
      std::cout << (done ? "ok " : "error ") << line << std::endl;
    }
  } catch (const std::exception& error) {
    std::cerr << "network_sensor_sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
