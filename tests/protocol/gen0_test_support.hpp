/*
 * Builds the driver-configuration JSON for a first-generation sensor on a given port, and a rig
 * that writes it to a temporary file, loads it and constructs the handler against a simulated
 * sensor and shared bus members.
 */
#pragma once

// The first-generation handler tests' configuration file and rig.

#include <memory>
#include <optional>
#include <string>

#include "core/driver_configuration.hpp"
#include "handler_test_support.hpp"
#include "gen0_sensor_simulator.hpp"
#include "protocol/tarvo_binary_gen0_communication_interface_handler.hpp"

namespace tarvo::test {

struct Gen0Settings {
  int baudrate = 460800;
  int sincLength = 256;
  // Left unset, the "is_tk7v" key is omitted from the file entirely.
  std::optional<bool> isTk7v;
  // Raw JSON, inserted into the text as it stands.
  std::string wrenchOffset = R"({"fx": 0, "fy": 0, "fz": 0, "tx": 0, "ty": 0, "tz": 0})";
};

inline std::string gen0Configuration(const std::string& port, const Gen0Settings& settings) {
  std::string tk7v;
  if (settings.isTk7v) {
    tk7v = std::string(R"("is_tk7v": )") + (*settings.isTk7v ? "true" : "false") + ", ";
  }
  // The port and numbers are pasted in as they stand, so the port path goes between quotes with no
  // escaping.
  return R"({"driver_config": {"product_name": "FT-SIM", "serial_number": "SN-0001", )" + tk7v +
         R"("communication_interface_name": "Tarvo_Binary_gen0", )"
         R"("communication_interface_params": {"com_port": ")" +
         port + R"(", "baudrate": )" + std::to_string(settings.baudrate) +
         R"(}, "sensor_operation_params": {"sinc_length": )" +
         std::to_string(settings.sincLength) + R"(, "wrench_offset": )" + settings.wrenchOffset +
         R"(}, "driver_operation_params": {"runtime_verbosity": true}}})";
}

// A handler on a simulated sensor, built as the factory builds it.
struct Gen0Rig {
  // Members are set up in declaration order: the sensor and directory must exist before `path` is
  // written, and the file must exist before `configuration` parses it.
  explicit Gen0Rig(const Gen0Settings& settings = {})
      : path(dir.write("driver.json", gen0Configuration(sensor.devicePath(), settings))),
        configuration(path),
        handler(std::make_unique<TarvoBinaryGen0CommunicationInterfaceHandler>(
            &configuration, &bus.frames, &bus.mutex, &bus.newFrameCount, &bus.checkerCondition,
            &bus.dataCondition)) {}

  tarvo_sim::Gen0SensorSimulator sensor;
  TempDir dir;
  std::string path;
  DriverConfiguration configuration;
  BusSlots bus;
  // Declared last, so it is destroyed first, while the configuration and bus members it points to
  // are still alive.
  std::unique_ptr<TarvoBinaryGen0CommunicationInterfaceHandler> handler;
};

}  // namespace tarvo::test
