// Reads one frame from the sensor that a driver-configuration file names.
//
//   consumer CONFIG_PATH
#include <exception>
#include <iostream>

#include "tarvo/tarvo_driver.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer CONFIG_PATH\n";
    return 2;
  }
  try {
    tarvo::TarvoDriver driver(argv[1]);
    if (!driver.configure() || !driver.activate()) {
      return 1;
    }
    const tarvo::SensorFrame frame = driver.readFrameFromStream();
    const tarvo::Wrench& w = frame.wrench;
    std::cerr << "consumer: version " << tarvo::TarvoDriver::getVersion() << '\n'
              << "consumer: state " << tarvo::driverStateName(driver.getState()) << '\n'
              << "consumer: wrench " << w.fx << ' ' << w.fy << ' ' << w.fz << ' ' << w.tx << ' '
              << w.ty << ' ' << w.tz << '\n';
    return driver.deactivate() && driver.shutdown() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << '\n';
    return 1;
  }
}
