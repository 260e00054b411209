#include "bridge_serial/control_state.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bridge_serial/interrupt.hpp"

namespace ftbridge_serial {

namespace {

// The sensor needs this long between the stream stop and the restart.
constexpr std::chrono::seconds kSensorSettleTime{2};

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
  std::lock_guard<std::mutex> serialise(configure_mutex);
  configuring.store(1);
  const int n = filter_length_for(frequency, filter_enabled.load() != 0);
  const int fd = serial_fd.load();

  write_command(fd, "C", 1);
  char line[64];
  const int length = std::snprintf(line, sizeof line, "f,%d,%d,%d,%d\n", n, 0, 0, 1);
  write_command(fd, line, static_cast<std::size_t>(length));
  std::cout << line << std::flush;
  write_command(fd, "s", 1);
  std::this_thread::sleep_for(kSensorSettleTime);
  write_command(fd, "#", 1);
  write_command(fd, "R", 1);

  configuring.store(0);
  return 0;
}

}  // namespace ftbridge_serial
