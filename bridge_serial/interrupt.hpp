#pragma once

#include <mutex>

// SIGINT and SIGTERM handling of the legacy service; both end it alike. The
// handler only records the signal; the main thread, at its next check,
// writes the interrupt lines, closes the ports and ends the process, so
// nothing of that runs inside a signal handler or beside the main thread's
// own writes.

// The RTDE socket, closed by the interrupt.
extern int rtde_socket;

namespace ftbridge_serial {

// Installs on_interrupt for the stop signals. Blocking calls of the thread
// that takes the signal are interrupted rather than restarted, so that the
// main thread gets to its next check promptly.
void install_interrupt_handler();

// The handler of the stop signals: records the signal number.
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

}  // namespace ftbridge_serial
