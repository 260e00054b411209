// ftbridge-serial: the legacy bridge from a sensor on a USB serial port to
// the controller's RTDE interface, with the XML-RPC settings server.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bridge/abyss_server.hpp"
#include "bridge/log_file.hpp"
#include "bridge/rtde_client.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge/stop_signals.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "bridge_serial/interrupt.hpp"
#include "bridge_serial/serial_port.hpp"

namespace {

constexpr const char* kDefaultTitle = "Morvandel";
constexpr const char* kLogFile = "hgn_debug_output.txt";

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
  int created = 0;
  {
    // The server thread and its connection threads inherit the blocked
    // signals, which then always reach the main thread.
    const ftbridge::InterruptBlocked blocked;
    created =
        pthread_create(&serverThread, nullptr, ftbridge::server_thread<ControlState>, &server);
  }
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
  const std::uint8_t recipeId = ftbridge::rtde_connect_and_set_up(
      rtde_socket, {ftbridge_serial::interrupt_pending, ftbridge_serial::service_pending_interrupt,
                    [](int status) { std::exit(status); }});

  hold_serial_port(init_serialport(port.c_str(), kSensorBaudRate));
  if (serial_port == -1) std::exit(1);
  control.serial_fd.store(serial_port);

  ftbridge_serial::FrameLoop loop(control, recipeId, std::cout, serial_port, rtde_socket);
  // Not a return: the settings server's thread still uses `server`. The exit
  // gives the port back.
  std::exit(loop.run());
}
