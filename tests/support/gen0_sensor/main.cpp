// Standalone first-generation sensor: prints the pseudo-terminal to open and
// serves it until standard input ends (or the process is interrupted).
#include <iostream>
#include <string>

#include "gen0_sensor_simulator.hpp"

int main() {
  tarvo_sim::Gen0SensorSimulator sensor;
  sensor.setParameterReply(tarvo_sim::Gen0SensorSimulator::parameterLine(
      {"42", "0", "0", "FT-Sensor-Sim", "0"}));
  std::cout << sensor.devicePath() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
