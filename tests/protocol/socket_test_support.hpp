#pragma once

// The network handler tests' configuration file, rig and UDP helpers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_configuration.hpp"
#include "handler_test_support.hpp"
#include "network_sensor_simulator.hpp"
#include "protocol/tarvo_socket_communication_interface_handler.hpp"

namespace tarvo::test {

// The host port the simulated sensor sends to, private to the test's namespace.
constexpr std::uint16_t kHostPort = 49200;

struct SocketSettings {
  std::string sensorAddress = "127.0.0.2";
  int appMode = 2;
  int appSubmode = 5;  // 200 Hz
};

inline std::string socketConfiguration(const SocketSettings& settings) {
  const std::string wrench = R"({"fx": 0, "fy": 0, "fz": 0, "tx": 0, "ty": 0, "tz": 0})";
  return R"({"driver_config": {"product_name": "FT-SIM", "serial_number": "SN-0001", )"
         R"("communication_interface_name": "Tarvo_Socket", )"
         R"("communication_interface_params": {"sensor_ip_address": ")" +
         settings.sensorAddress + R"("}, "sensor_operation_params": {"app_mode": )" +
         std::to_string(settings.appMode) + R"(, "app_submode": )" +
         std::to_string(settings.appSubmode) + R"(, "wrench_offset": )" + wrench +
         R"(, "temperature_coefficients": )" + wrench +
         R"(}, "driver_operation_params": {"runtime_verbosity": true}}})";
}

// A network handler built as the factory builds it.
struct SocketRig {
  explicit SocketRig(const SocketSettings& settings)
      : path(dir.write("driver.json", socketConfiguration(settings))),
        configuration(path),
        handler(std::make_unique<TarvoSocketCommunicationInterfaceHandler>(
            &configuration, &bus.frames, &bus.mutex, &bus.newFrameCount, &bus.checkerCondition,
            &bus.dataCondition)) {}

  TempDir dir;
  std::string path;
  DriverConfiguration configuration;
  BusSlots bus;
  std::unique_ptr<TarvoSocketCommunicationInterfaceHandler> handler;
};

// A UDP socket on the wildcard address and `port`, without port reuse; -1 if taken.
inline int bindUdpWithoutReuse(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A command port (`address`, port 23) that listens but never accepts, its
// connection queue full: the handshake of every further connection request
// stalls, as with a sensor that stopped answering.
class StalledCommandPort {
 public:
  explicit StalledCommandPort(const std::string& address) {
    settings.sensorAddress = address;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(23);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bound = bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            listen(listener, 0) == 0;
    for (int i = 0; i < 3; ++i) {
      fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      connect(fillers.back(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~StalledCommandPort() {
    for (const int filler : fillers) {
      close(filler);
    }
    close(listener);
  }
  StalledCommandPort(const StalledCommandPort&) = delete;
  StalledCommandPort& operator=(const StalledCommandPort&) = delete;

  bool bound = false;
  // A configuration naming this port's address as the sensor's.
  SocketSettings settings;

 private:
  int listener = -1;
  std::vector<int> fillers;
};

inline bool canBindUdp(std::uint16_t port) {
  const int fd = bindUdpWithoutReuse(port);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

}  // namespace tarvo::test
