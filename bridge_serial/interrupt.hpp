#pragma once

#include <csignal>
#include <mutex>

// SIGINT and SIGTERM handling of the legacy service; both end it alike. The
// handler only records the signal; the main thread, at its next check, writes the interrupt lines,
// closes the ports and ends the process, so nothing of that runs inside a
// signal handler or beside the main thread's own writes.

// The RTDE socket, closed by the interrupt.
extern int rtde_socket;

namespace ftbridge_serial {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Installs on_interrupt for SIGINT and SIGTERM. Blocking calls of the thread that takes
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

// Held by a thread other than the main one around each write to the sensor
// port (configure_sensor's commands). The interrupt, like every other exit,
// takes it before it closes the port and keeps it, so the port is never
// closed under a write and never written after it was closed.
std::mutex& serial_port_write_lock();

// Runs `body` with the stop signals blocked, so that threads it starts never
// take them and they always reach the main thread.
template <class Body>
auto with_interrupt_blocked(Body body) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  for (const int signum : kStopSignals) sigaddset(&interrupt, signum);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  auto result = body();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace ftbridge_serial
