#pragma once

#include <csignal>

// SIGINT handling of the legacy service. The handler only records the
// signal; the main thread, at its next check, writes the interrupt lines,
// closes the ports and ends the process, so nothing of that runs inside a
// signal handler or beside the main thread's own writes.

// The RTDE socket, closed by the interrupt.
extern int rtde_socket;

namespace ftbridge_serial {

// Installs on_interrupt for SIGINT. Blocking calls of the thread that takes
// the signal are interrupted rather than restarted, so that the main thread
// gets to its next check promptly.
void install_interrupt_handler();

// The SIGINT handler: records the signal number.
void on_interrupt(int signum);

// True once a signal has been recorded and not yet served.
bool interrupt_pending();

// When a signal has been recorded: standard output "Interrupt signal (n)
// received.", the same line and "Close ports!" on standard error, closes
// serial_port and rtde_socket and exits with status n. Otherwise returns.
void service_pending_interrupt();

// Runs `body` with SIGINT blocked, so that threads it starts never take the
// signal and it always reaches the main thread.
template <class Body>
auto with_interrupt_blocked(Body body) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  auto result = body();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace ftbridge_serial
