// ftbridge-serial: the legacy bridge from a sensor on a USB serial port to
// the controller's RTDE interface, with the XML-RPC settings server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "bridge/abyss_server.hpp"
#include "bridge/log_file.hpp"
#include "bridge/rtde_client.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "bridge_serial/interrupt.hpp"
#include "bridge_serial/serial_port.hpp"

namespace {

constexpr const char* kDefaultTitle = "Morvandel";
constexpr const char* kLogFile = "hgn_debug_output.txt";

// One connection attempt to the controller; a failure ends the service.
void connect_rtde() {
  rtde_socket = ftbridge::rtde_connect();
  if (rtde_socket < 0) std::exit(1);
}

std::uint8_t setup_rtde_recipe() {
  std::uint8_t recipeId = 0;
  const ftbridge::RtdeSetupStatus status = ftbridge::rtde_setup_inputs_with_retry(
      rtde_socket, recipeId, ftbridge_serial::interrupt_pending);
  ftbridge_serial::service_pending_interrupt();
  if (status != ftbridge::RtdeSetupStatus::Accepted) std::exit(1);
  return recipeId;
}

}  // namespace

int main() {
  // A settings client or the controller that closes its connection must not
  // end the service: a write to it fails with EPIPE instead, which every
  // writer handles. Set here, whatever the service was started with.
  std::signal(SIGPIPE, SIG_IGN);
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
    ftbridge::stderr_line("Couldn't create pthread");
    return 1;
  }
  // Never joined: detached, a server that stops at once (its port taken by
  // another copy) leaves nothing behind.
  pthread_detach(serverThread);

  const std::string port = search_sensor_port();

  // A log file that cannot be opened leaves standard output where it was.
  static_cast<void>(ftbridge::redirect_stdout_to(kLogFile));
  ftbridge::stdout_line("Start log file");
  ftbridge_serial::service_pending_interrupt();
  connect_rtde();
  const std::uint8_t recipeId = setup_rtde_recipe();

  hold_serial_port(init_serialport(port.c_str(), kSensorBaudRate));
  if (serial_port == -1) std::exit(1);
  control.serial_fd.store(serial_port);

  ftbridge_serial::FrameLoop loop(control, recipeId, std::cout, serial_port, rtde_socket);
  // Not a return: the settings server's thread still uses `server`. The exit
  // gives the port back.
  std::exit(loop.run());
}
