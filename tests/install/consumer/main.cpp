// Reads a force-torque sensor through the tarvo library: opens the sensor
// that a driver-configuration file names, tares it (keep it unloaded), then
// reads its newest frame every 2 ms, about 500 times a second, and prints
// one of them every half second.
//
//   read_sensor CONFIG_PATH [FRAMES]     (FRAMES: how many to read, 1000)
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "tarvo/tarvo_driver.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: read_sensor CONFIG_PATH [FRAMES]\n";
    return 2;
  }
  const long frames = argc == 3 ? std::atol(argv[2]) : 1000;
  std::cerr << "read_sensor: tarvo " << tarvo::TarvoDriver::getVersion() << '\n';
  try {
    // Parses the file and opens the sensor; throws when either fails.
    tarvo::TarvoDriver driver(argv[1]);

    // false from configure() and activate(): called in a state that does
    // not allow it, which this order of calls never is.
    if (!driver.configure()) {
      std::cerr << "read_sensor: configure() refused\n";
      return 1;
    }
    // false from tare(): the sensor refused RUN, or too few of its reads
    // found a frame that was still arriving and finite (the sensor did not
    // stream, stopped, or sent values that are not numbers): the offset is
    // then the one before (none, here); or the sensor refused CONFIG after
    // a measured tare: the new offset is then in force. The driver's ERROR
    // line, on standard output, says which.
    if (!driver.tare()) {
      std::cerr << "read_sensor: the tare failed; is the sensor streaming?\n";
      return 1;
    }
    if (!driver.activate()) {
      std::cerr << "read_sensor: activate() refused\n";
      return 1;
    }
    std::cerr << "read_sensor: state " << tarvo::driverStateName(driver.getState()) << '\n';

    const auto period = std::chrono::milliseconds(2);
    auto next = std::chrono::steady_clock::now();
    for (long i = 1; i <= frames; ++i) {
      // The newest frame, minus the tare offset; the same one again when
      // no new frame has come since.
      const tarvo::SensorFrame frame = driver.readFrameFromBuffer();
      if (i % 250 == 0 || i == frames) {
        const tarvo::Wrench& w = frame.wrench;
        std::cerr << "read_sensor: wrench " << w.fx << ' ' << w.fy << ' ' << w.fz << ' ' << w.tx
                  << ' ' << w.ty << ' ' << w.tz << " status " << frame.status << " timestamp "
                  << frame.timestamp << " temperature " << frame.temperature << '\n';
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    // Stops streaming and returns the sensor to CONFIG (false: not ACTIVE,
    // which this order of calls never is); then shutdown() closes the
    // sensor, never false. shutdown() alone would deactivate too, with a
    // WARN line.
    if (!driver.deactivate()) {
      std::cerr << "read_sensor: deactivate() refused\n";
      return 1;
    }
    driver.shutdown();
    return 0;
  } catch (const std::exception& error) {
    // std::runtime_error for a configuration file that cannot be read or
    // parsed, a sensor that does not answer, or a stream that stopped;
    // std::invalid_argument for a baud rate the sensor cannot use.
    std::cerr << "read_sensor: " << error.what() << '\n';
    return 1;
  }
}
