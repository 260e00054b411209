// ftbridge-serial: the legacy bridge from a sensor on a USB serial port to
// the controller's RTDE interface, with the XML-RPC settings server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "bridge/abyss_server.hpp"
#include "bridge/rtde_client.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "bridge_serial/interrupt.hpp"
#include "bridge_serial/serial_port.hpp"

namespace {

constexpr const char* kDefaultTitle = "Morvandel";
constexpr const char* kLogFile = "hgn_debug_output.txt";
constexpr double kRtdeSetupLimitSeconds = 20.0;
constexpr unsigned int kRtdeSetupPauseSeconds = 1;

// One connection attempt to the controller; a failure ends the service.
void connect_rtde() {
  rtde_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (rtde_socket < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ftbridge::kRtdePort)));
  inet_pton(AF_INET, ftbridge::kRtdeHost, &address.sin_addr);
  if (connect(rtde_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    std::perror("RTDE socket connection failed");
    std::exit(1);
  }
}

std::uint8_t setup_rtde_recipe() {
  const std::time_t firstAttempt = std::time(nullptr);
  std::uint8_t recipeId = 0;
  while (!ftbridge::rtde_setup_inputs(rtde_socket, ftbridge::kRtdeVariables, recipeId)) {
    std::cout << "Could not yet setup RTDE connection." << std::endl;
    if (std::difftime(std::time(nullptr), firstAttempt) > kRtdeSetupLimitSeconds) {
      std::cout << "Setup RTDE connection failed!" << std::endl;
      std::exit(1);
    }
    ftbridge_serial::service_pending_interrupt();
    sleep(kRtdeSetupPauseSeconds);
    ftbridge_serial::service_pending_interrupt();
  }
  return recipeId;
}

}  // namespace

int main() {
  using ftbridge_serial::ControlState;

  ftbridge_serial::install_interrupt_handler();

  ControlState control;
  control.set_title(kDefaultTitle);

  ftbridge::AbyssServer<ControlState> server(&control);
  pthread_t serverThread;
  const int created = ftbridge_serial::with_interrupt_blocked([&] {
    return pthread_create(&serverThread, nullptr, ftbridge::server_thread<ControlState>, &server);
  });
  if (created != 0) {
    std::cerr << "Couldn't create pthread" << std::endl;
    return 1;
  }

  const std::string port = search_sensor_port();

  // A log file that cannot be opened leaves standard output where it was.
  static_cast<void>(std::freopen(kLogFile, "w", stdout));
  std::cout << "Start log file" << std::endl;
  ftbridge_serial::service_pending_interrupt();
  connect_rtde();
  const std::uint8_t recipeId = setup_rtde_recipe();

  serial_port = init_serialport(port.c_str(), kSensorBaudRate);
  if (serial_port == -1) std::exit(1);
  control.serial_fd.store(serial_port);

  ftbridge_serial::FrameLoop loop(control, recipeId, std::cout);
  loop.run();
}
