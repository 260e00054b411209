#include "protocol/serial_port.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "core/whole_line.hpp"
#include "protocol/descriptor_read.hpp"
#include "protocol/port_lock.hpp"

namespace tarvo {
namespace {

// The serial driver's low-latency flag (ASYNC_LOW_LATENCY).
constexpr int LOW_LATENCY_FLAG = 0x2000;
// A first-generation sensor reboots when its port opens.
constexpr std::chrono::seconds FIRST_GENERATION_REBOOT_WAIT{3};
// VTIME is in tenths of a second: a read waits at most 1 s.
constexpr cc_t READ_TIMEOUT_DECISECONDS = 10;

// The serial speeds the sensor knows, its code for each, and the terminal
// speed the host sets for it. The sensor has a code for 250000 baud, which
// the host side cannot set, so the port set-up refuses it.
struct BaudRate {
  std::int32_t rate;
  int code;
  std::optional<speed_t> terminalSpeed;
};

constexpr BaudRate BAUD_RATES[] = {
    {9600, 0, B9600},       {57600, 1, B57600},     {115200, 2, B115200},      {230400, 3, B230400},
    {460800, 4, B460800},   {921600, 5, B921600},   {250000, 6, std::nullopt}, {500000, 7, B500000},
    {1000000, 8, B1000000}, {2000000, 9, B2000000},
};

std::optional<speed_t> terminalSpeedForCode(int code) {
  for (const BaudRate& entry : BAUD_RATES) {
    if (entry.code == code) {
      return entry.terminalSpeed;
    }
  }
  return std::nullopt;
}

void logOpenFailure(const std::string& path, int error) {
  logError(path + " cannot be opened");
  switch (error) {
    case EACCES: logError("Permission denied, add the current user to the dialout group"); break;
    case EBUSY: logError("Device is already in use by another process"); break;
    case ENOENT: logError("Device not found, check if the device is connected properly"); break;
    default:
      logError("Check if the device is connected properly and the port name is correct.");
      logError(std::string("Error message: ") + std::strerror(error));
      break;
  }
}

// Opening's set-up of the port (see openSerialPort). Throws what
// baudRateCode throws.
bool configureSerialPort(int fd, const BaseCommunicationInterfaceParams& params,
                         SerialHandlerGeneration generation) {
  const bool firstGeneration = generation == SerialHandlerGeneration::FirstGeneration;
  if (firstGeneration) {
    logInfo("Configuring serial communication... ");
  }

  termios tty;
  std::memset(&tty, 0, sizeof tty);
  if (tcgetattr(fd, &tty) != 0) {
    const int error = errno;
    logError("Error " + std::to_string(error) + " from tcgetattr: " + std::strerror(error));
    if (!firstGeneration) {
      return false;
    }
    std::memset(&tty, 0, sizeof tty);
  }

  tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXANY | IXOFF);
  tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
  tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | CSTOPB);
  tty.c_cflag |= static_cast<tcflag_t>(CS8 | CREAD | CLOCAL);
  tty.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHONL);
  tty.c_cc[VTIME] = READ_TIMEOUT_DECISECONDS;
  tty.c_cc[VMIN] = 0;

  const std::optional<speed_t> speed = terminalSpeedForCode(baudRateCode(params.getBaudrate()));
  if (!speed) {
    logError("Baudrate not supported in the library");
    return false;
  }

  cfsetispeed(&tty, *speed);
  cfsetospeed(&tty, *speed);
  if (tcsetattr(fd, TCSANOW, &tty) != 0) {
    const int error = errno;
    writeWholeLine(std::cout,
                   formatText("Error %i from tcsetattr: %s\n", error, std::strerror(error)));
    std::fflush(stdout);
  }

  // Ports whose driver lacks these requests (USB CDC, pseudo-terminals) keep
  // working without the flag; nothing is written back when the read failed.
  serial_struct serial;
  std::memset(&serial, 0, sizeof serial);
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= LOW_LATENCY_FLAG;
    (void)ioctl(fd, TIOCSSERIAL, &serial);
  }
  return true;
}

}  // namespace

std::map<std::int32_t, int> makeBaudRateCodeMap() {
  std::map<std::int32_t, int> codes;
  for (const BaudRate& entry : BAUD_RATES) {
    codes.emplace(entry.rate, entry.code);
  }
  return codes;
}

int baudRateCode(std::int32_t baudrate) {
  const std::map<std::int32_t, int> baudRateCodeMap = makeBaudRateCodeMap();
  const auto entry = baudRateCodeMap.find(baudrate);
  if (entry == baudRateCodeMap.end()) {
    throw std::invalid_argument("Invalid baud rate");
  }
  return entry->second;
}

bool openSerialPort(const BaseCommunicationInterfaceParams& params,
                    SerialHandlerGeneration generation, int& fd) {
  const std::string path = params.getComPort();
  // Close-on-exec: a child of the program must not keep the port, and its
  // lock, after the driver has closed it.
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    logOpenFailure(path, errno);
    return false;
  }
  // Claimed before anything is sent: a port that another program holds is
  // refused as a busy one, and nothing reaches its sensor.
  const PortClaim claim = claimPort(fd);
  if (claim != PortClaim::Claimed) {
    const int error = claim == PortClaim::HeldElsewhere ? EBUSY : errno;
    ::close(fd);
    fd = -1;
    logOpenFailure(path, error);
    return false;
  }
  const bool firstGeneration = generation == SerialHandlerGeneration::FirstGeneration;
  logInfo("Port " + path + " (file descriptor " + std::to_string(fd) +
          (firstGeneration ? ") has been successfully opened" : ") has been opened successfully"));

  bool configured = false;
  try {
    configured = configureSerialPort(fd, params, generation);
  } catch (const std::invalid_argument&) {
    closeSerialPort(fd, params);
    throw;
  }
  if (!configured) {
    logError("Error configuring communication");
    closeSerialPort(fd, params);
    return false;
  }
  logInfo("Communication configured successfully");
  if (firstGeneration) {
    logInfo("The sensor will reboot when the port is opened. Waiting 3 seconds...");
    std::this_thread::sleep_for(FIRST_GENERATION_REBOOT_WAIT);
  }
  return true;
}

bool closeSerialPort(int& fd, const BaseCommunicationInterfaceParams& params) {
  if (fd < 0) {
    return true;
  }
  const int closed = fd;
  if (::close(fd) != 0) {
    const int error = errno;
    logError("Error closing serial port" + std::to_string(error) +
             " from opening device: " + std::strerror(error));
  } else {
    logInfo("Port " + params.getComPort() + " (file descriptor " + std::to_string(closed) +
            ") has been closed successfully");
  }
  fd = -1;
  return true;
}

bool writeSerialCommand(int fd, const std::string& command) {
  ssize_t written;
  do {
    written = ::write(fd, command.data(), command.size());
  } while (written == -1 && errno == EINTR);
  if (written == -1) {
    logError(std::string("Failed to send command: ") + std::strerror(errno));
    return false;
  }
  return true;
}

std::size_t readSerialReply(int fd, char* buffer, std::size_t size,
                            std::chrono::steady_clock::time_point deadline) {
  const DescriptorRead read = waitAndRead(fd, buffer, size, deadline);
  switch (read.result) {
    case DescriptorRead::Result::Bytes: return read.count;
    case DescriptorRead::Result::TimedOut: return 0;
    case DescriptorRead::Result::HungUp:
      // A serial port's hang-up (the USB sensor unplugged) waits out the
      // attempt, as a silent sensor does: the port stays readable and empty,
      // so looking again would spin, and the caller's attempts and the next
      // command's failing write report it.
      std::this_thread::sleep_until(deadline);
      return 0;
    case DescriptorRead::Result::WaitFailed:
      throw std::runtime_error("Error using select() on serial port");
    case DescriptorRead::Result::ReadFailed: break;
  }
  throw std::runtime_error("Error reading from serial port");
}

}  // namespace tarvo
