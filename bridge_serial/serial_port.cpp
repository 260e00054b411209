#include "bridge_serial/serial_port.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ratio>

#include "bridge/descriptor_io.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge_serial/interrupt.hpp"
#include "bridge_serial/legacy_frame.hpp"
#include "protocol/port_lock.hpp"

int serial_port = -1;

namespace {

constexpr const char* kDevicePrefix = "/dev/ttyUSB";
constexpr int kDeviceCount = 256;
// A read returns after this without data; the terminal counts tenths of a second.
constexpr std::chrono::duration<int, std::deci> kReadTimeout{1};

speed_t speed_for(int baud) {
  switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B460800;
  }
}

void give_up_serial_port_at_exit() { give_up_serial_port(); }

}  // namespace

// A closed descriptor is forgotten at once, so that nothing closes it again
// after its number has been given to another file.
void close_serial_port() {
  if (serial_port < 0) return;
  release_serial_port(serial_port);
  serial_port = -1;
}

void hold_serial_port(int fd) {
  // Registered once, before the first port is held: std::exit runs no
  // destructor of the callers' stacks, but it runs this.
  static const bool registered = std::atexit(give_up_serial_port_at_exit) == 0;
  static_cast<void>(registered);
  serial_port = fd;
}

void give_up_serial_port() {
  static std::atomic<bool> givenUp{false};
  if (givenUp.exchange(true)) return;
  // Kept locked: the process is ending, and no command may go to a closed
  // descriptor or to the file that takes its number.
  ftbridge_serial::serial_port_write_lock().lock();
  close_serial_port();
}

bool port_hung_up(int fd) {
  pollfd port{fd, POLLIN, 0};
  if (poll(&port, 1, 0) < 0) return false;
  return (port.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void release_serial_port(int fd) {
  // A USB port forgets its exclusive use at the last close, but a
  // pseudo-terminal (a virtual or forwarded serial port) keeps it, and then
  // refuses every later open without root, this service's own reopen after
  // the port check included.
  ioctl(fd, TIOCNXCL);
  close(fd);
}

int init_serialport(const char* path, int baud) {
  // Close-on-exec, so that no child keeps the port and its lock.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    ftbridge::stderr_system_error_line("init_serialport: Unable to open port");
    return -1;
  }
  // The lock before anything else: TIOCEXCL holds back no process running
  // as root, and a port that another program holds gets nothing from us,
  // not even the flag.
  switch (tarvo::claimPort(fd)) {
    case tarvo::PortClaim::Claimed: break;
    case tarvo::PortClaim::HeldElsewhere:
      ftbridge::stderr_line("init_serialport: ", tarvo::heldPortsLine({path}));
      close(fd);
      return -1;
    case tarvo::PortClaim::Failed:
      ftbridge::stderr_system_error_line("init_serialport: Unable to lock port");
      close(fd);
      return -1;
  }
  ioctl(fd, TIOCEXCL);

  termios toptions{};
  if (tcgetattr(fd, &toptions) < 0) {
    ftbridge::stderr_system_error_line("init_serialport: Couldn't get term attributes");
    release_serial_port(fd);
    return -1;
  }
  const speed_t speed = speed_for(baud);
  cfsetispeed(&toptions, speed);
  cfsetospeed(&toptions, speed);
  cfmakeraw(&toptions);
  // No minimum count: a read never waits longer than kReadTimeout.
  toptions.c_cc[VMIN] = 0;
  toptions.c_cc[VTIME] = static_cast<cc_t>(kReadTimeout.count());

  if (tcsetattr(fd, TCSAFLUSH, &toptions) < 0) {
    ftbridge::stderr_system_error_line("init_serialport: Couldn't set term attributes");
    release_serial_port(fd);
    return -1;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    ftbridge::stderr_system_error_line("init_serialport: tcflush failed");
    release_serial_port(fd);
    return -1;
  }

  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
  }

  if (fcntl(fd, F_GETFL) == -1) {
    tarvo::writeWholeLine(std::cerr, "ERROR: fcntl failed!");  // the one without a newline
    release_serial_port(fd);
    return -1;
  }
  return fd;
}

bool read_byte(int fd, unsigned char& byte) {
  if (ftbridge::read_all(fd, &byte, 1) != 0) {
    ftbridge::stderr_line("read_byte() from serial port failed! Exiting...");
    return false;
  }
  return true;
}

unsigned char read_byte() {
  unsigned char byte = 0;
  if (!read_byte(serial_port, byte)) std::exit(1);
  return byte;
}

SyncAttempt attempt_sync(int fd, std::uint8_t* frame, const std::function<bool()>& restUnread) {
  if (frame[0] != kCompactSyncByte) return SyncAttempt::NoSyncByte;
  if (ftbridge::read_all(fd, &frame[1], kCompactFrameSize - 1) != 0 && !restUnread()) {
    return SyncAttempt::RestUnread;
  }
  if (compact_frame_crc_ok(frame)) return SyncAttempt::Synced;
  unsigned char skipped = 0;
  if (!read_byte(fd, skipped)) return SyncAttempt::SkipFailed;
  ftbridge::stderr_line("Skipping incomplete frame");
  return SyncAttempt::Skipped;
}

bool check_port(const char* path, double limitSeconds) {
  hold_serial_port(init_serialport(path, kSensorBaudRate));
  if (serial_port == -1) return false;
  ftbridge::stderr_line("Opened port ", path, " and check for valid frame");

  // On the steady clock: a step of the wall clock neither ends the check
  // early nor keeps it going.
  using Clock = std::chrono::steady_clock;
  const std::chrono::duration<double> limit(limitSeconds);
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  std::uint8_t frame[kCompactFrameSize];
  auto within_limit = [&] { return now - start < limit; };
  bool valid = false;
  bool hungUp = false;

  while (within_limit() && !hungUp) {
    frame[0] = 0;
    while (read(serial_port, &frame[0], 1) <= 0) {
      frame[0] = 0;
      ftbridge_serial::service_pending_interrupt();
      // Such a port answers every read at once: no frame can come, and
      // reading on would spin until the limit.
      hungUp = port_hung_up(serial_port);
      if (hungUp || !within_limit()) break;
      now = Clock::now();
    }
    ftbridge_serial::service_pending_interrupt();
    const SyncAttempt attempt = attempt_sync(serial_port, frame, [] {
      ftbridge::stderr_line("Read frame from serial port failed! Exiting...");
      return false;
    });
    if (attempt == SyncAttempt::SkipFailed) std::exit(1);
    if (attempt == SyncAttempt::RestUnread) break;
    if (attempt == SyncAttempt::Synced) {
      valid = true;
      break;
    }
    now = Clock::now();
  }
  close_serial_port();
  return valid;
}

std::vector<std::string> find_candidate_ports(std::vector<std::string>* held) {
  std::vector<std::string> candidates;
  for (int n = 0; n < kDeviceCount; ++n) {
    const std::string path = kDevicePrefix + std::to_string(n);
    switch (tarvo::probePort(path)) {
      case tarvo::PortProbe::DoesNotOpen: break;
      case tarvo::PortProbe::HeldElsewhere:
        // Passed over like a port that does not open: no check is sent to
        // the sensor of a running copy.
        if (held != nullptr) held->push_back(path);
        break;
      case tarvo::PortProbe::Opens:
        candidates.push_back(path);
        ftbridge::stderr_line("Found port ", path);
        break;
    }
  }
  return candidates;
}

namespace {

// The search's last word, and beside it why a sensor that is plugged in was
// not taken.
[[noreturn]] void search_failed(const char* message, const std::vector<std::string>& held) {
  ftbridge::stderr_line(message);
  if (!held.empty()) ftbridge::stderr_line(tarvo::heldPortsLine(held));
  std::exit(1);
}

}  // namespace

std::string search_sensor_port() {
  std::vector<std::string> held;
  const std::vector<std::string> candidates = find_candidate_ports(&held);
  if (candidates.empty()) search_failed("No port found!", held);
  for (const std::string& candidate : candidates) {
    if (check_port(candidate.c_str(), kPortCheckLimitSeconds)) return candidate;
  }
  search_failed("No valid port found!", held);
}
