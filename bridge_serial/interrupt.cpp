/*
 * A stop signal only sets pending_signal; the main thread's later call of
 * service_pending_interrupt then logs the signal's number, gives up the serial port, closes the
 * RTDE socket and exits with that number as status.
 */
#include "bridge_serial/interrupt.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "bridge/stderr_line.hpp"
#include "bridge/stop_signals.hpp"
#include "bridge_serial/serial_port.hpp"

int rtde_socket = -1;

namespace ftbridge_serial {

namespace {

volatile std::sig_atomic_t pending_signal = 0;

}  // namespace

void install_interrupt_handler() { ftbridge::install_stop_handler(on_interrupt, 0); }

void on_interrupt(int signum) { pending_signal = signum; }

bool interrupt_pending() { return pending_signal != 0; }

std::mutex& serial_port_write_lock() {
  // Never destroyed: the interrupt still holds it while the process exits.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void service_pending_interrupt() {
  // Read once, so the logged number and the exit status agree even if a second signal arrives
  // meanwhile.
  const int signum = pending_signal;
  if (signum == 0) return;
  ftbridge::stdout_line("Interrupt signal (", signum, ") received.");
  ftbridge::stderr_line("Interrupt signal (", signum, ") received.");
  ftbridge::stderr_line("Close ports!");
  give_up_serial_port();
  close(rtde_socket);
  std::exit(signum);
}

}  // namespace ftbridge_serial
