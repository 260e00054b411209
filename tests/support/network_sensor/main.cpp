// Standalone network sensor: serves register commands on 127.0.0.2:23 and
// streams to 127.0.0.1:49152 in RUN until standard input ends. Run it where
// port 23 is free, e.g. inside `unshare --net` with loopback up.
#include <iostream>
#include <string>

#include "network_sensor_simulator.hpp"

int main() {
  tarvo_sim::NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", 49152);
  std::cout << "sensor at " << sensor.address() << ":23" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
