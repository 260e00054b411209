#include "bridge_serial/interrupt.hpp"

#include <unistd.h>

#include <cstdlib>

#include "bridge/stderr_line.hpp"
#include "bridge_serial/serial_port.hpp"

int rtde_socket = -1;

namespace ftbridge_serial {

namespace {

volatile std::sig_atomic_t pending_signal = 0;

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signum : kStopSignals) sigaction(signum, &action, nullptr);
}

void on_interrupt(int signum) { pending_signal = signum; }

bool interrupt_pending() { return pending_signal != 0; }

std::mutex& serial_port_write_lock() {
  // Never destroyed: the interrupt still holds it while the process exits.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void service_pending_interrupt() {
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
