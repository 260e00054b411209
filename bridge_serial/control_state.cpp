#include "bridge_serial/control_state.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "bridge_serial/interrupt.hpp"
#include "core/whole_line.hpp"

namespace ftbridge_serial {

namespace {

// The sensor needs this long between the stream stop and the restart.
constexpr std::chrono::seconds kSensorSettleTime{2};
// How often a call made before the frame loop looks whether the port is there.
constexpr std::chrono::milliseconds kPortPollInterval{1};

// The sensor commands are written blindly; a lost byte shows as a sensor that
// does not restart, which the frame loop reports.
void write_command(int fd, const char* bytes, std::size_t count) {
  const std::lock_guard<std::mutex> port(serial_port_write_lock());
  const ssize_t written = write(fd, bytes, count);
  static_cast<void>(written);
}

}  // namespace

int filter_length_for(double frequency, bool filterEnabled) {
  if (filterEnabled) return kFilterLengthWithFilter;
  // Also taken by a NaN, which has no length of its own.
  if (!(frequency >= kFilterLengthSlowestBelowHz)) return kFilterLengthSlowest;
  return static_cast<int>(kFilterLengthScale / frequency);
}

int ControlState::configure_sensor(double frequency) {
  const std::lock_guard<ftbridge::ArrivalOrderLock> turn(configure_order);
  // Until the frame loop starts there is no port to command: wait for it, as
  // ftbridge's call waits for its sample loop. Start-up either gets there or
  // ends the process, each step within its own limit, and a stop signal is
  // served by the main thread meanwhile.
  int fd = serial_fd.load();
  while (fd < 0) {
    std::this_thread::sleep_for(kPortPollInterval);
    fd = serial_fd.load();
  }
  configuring.store(1);
  const int n = filter_length_for(frequency, filter_enabled.load() != 0);

  write_command(fd, "C", 1);
  char line[64];
  const int length = std::snprintf(line, sizeof line, "f,%d,%d,%d,%d\n", n, 0, 0, 1);
  write_command(fd, line, static_cast<std::size_t>(length));
  tarvo::writeWholeLine(std::cout, line);
  write_command(fd, "s", 1);
  std::this_thread::sleep_for(kSensorSettleTime);
  write_command(fd, "#", 1);
  write_command(fd, "R", 1);

  configuring.store(0);
  return 0;
}

}  // namespace ftbridge_serial
