#include "protocol/tarvo_socket_communication_interface_handler.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/communication_interface.hpp"
#include "core/log.hpp"
#include "core/register_table.hpp"
#include "core/warning_rate_limit.hpp"
#include "core/whole_line.hpp"
#include "protocol/datagram_check.hpp"
#include "protocol/descriptor_read.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

const char* const kSensorCommandService = kSocketCommandPort;
constexpr std::chrono::milliseconds kConnectTimeout = 5s;
constexpr std::size_t kDatagramSize = 4096;
// More frame datagrams than a socket's receive buffer holds by default.
constexpr int kMaxDiscardedDatagrams = 4096;
// A receive waits two sample periods, so the reader checks its flag that
// often while frames do not come.
constexpr int kReceiveTimeoutPeriods = 2;

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

std::string systemError() { return std::strerror(errno); }

std::string unexpectedSourceLine(const std::string& source, const std::string& expected) {
  return "Ignoring packet from unexpected source: " + source + " (expected: " + expected + ")";
}

// Tells the datagrams from other sources that were dropped without a line of
// their own since the last such line.
std::string unexpectedSourcesLine(std::uint64_t dropped, const std::string& latest,
                                  const std::string& expected) {
  return "Ignoring packets from unexpected sources: " + std::to_string(dropped) +
         " dropped since the last such line, the latest from " + latest +
         " (expected: " + expected + ")";
}

timeval toTimeval(std::chrono::microseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_usec = static_cast<suseconds_t>((duration - seconds).count());
  return value;
}

// The IPv4 addresses of `host` (nullptr: this host's, to bind) and
// `service`; empty, after the ERROR line, when they cannot be resolved.
AddressList resolveIpv4(const char* host, const char* service, int socketType, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host, service, &hints, &found);
  if (resolved != 0) {
    logError(std::string("getaddrinfo failed: ") + gai_strerror(resolved));
    return AddressList();
  }
  return AddressList(found);
}

// A close-on-exec socket for `address`, or -1 after the ERROR line.
int openSocket(const addrinfo& address) {
  const int opened =
      socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (opened < 0) {
    logError("socket() error: " + systemError());
  }
  return opened;
}

// Tries the addresses in their order: opens a socket for each and hands it
// to `take`, which sets it up and says whether it is the one; a socket it
// declines is closed. The socket taken, or -1 when none was.
template <typename Take>
int firstSocketTaken(const AddressList& addresses, Take take) {
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    const int candidate = openSocket(*address);
    if (candidate < 0) {
      continue;
    }
    if (take(candidate, *address)) {
      return candidate;
    }
    close(candidate);
  }
  return -1;
}

bool setBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) {
    return false;
  }
  return fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Connects `socket` to `address` within the time-out; logs why not.
bool connectWithTimeout(int socket, const addrinfo& address) {
  setBlocking(socket, false);
  if (connect(socket, address.ai_addr, address.ai_addrlen) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    logError("connect() error: " + systemError());
    return false;
  }
  // A signal ends the wait early; the time left keeps the time-out whole.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  pollfd writable{socket, POLLOUT, 0};
  int ready;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = poll(&writable, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    logError("TCP connection timeout");
    return false;
  }
  if (ready < 0) {
    logError("select() error: " + systemError());
    return false;
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    pending = errno;
  }
  if (pending != 0) {
    logError(std::string("connect timeout/error: ") + std::strerror(pending));
    return false;
  }
  return true;
}

}  // namespace

TarvoSocketCommunicationInterfaceHandler::~TarvoSocketCommunicationInterfaceHandler() {
  // The owner stops streaming and closes communication first. A driver whose
  // construction failed after the open never does: end the reader and give
  // the sockets back, so the TCP session and the UDP port are not held on.
  stopStreamingThread();
  if (tcpSocket >= 0) {
    close(tcpSocket);
  }
  if (udpSocket >= 0) {
    close(udpSocket);
  }
}

bool TarvoSocketCommunicationInterfaceHandler::openCommunication() {
  const std::string sensorAddress =
      configuration->communicationInterfaceParams->getSensorIpAddress();
  if (!connectTcp(sensorAddress)) {
    logError("Check if the host machine is connected to the same network as the sensor");
    return false;
  }
  if (!readUdpConfiguration()) {
    close(tcpSocket);
    tcpSocket = -1;
    return false;
  }
  if (bindUdpSocket(udpPort)) {
    return true;
  }
  logError("Check if the host machine UDP port " + std::to_string(udpPort) +
           " is not already in use");
  close(tcpSocket);
  tcpSocket = -1;
  return false;
}

bool TarvoSocketCommunicationInterfaceHandler::closeCommunication() {
  if (tcpSocket >= 0) {
    close(tcpSocket);
    tcpSocket = -1;
    logInfo("TCP socket closed");
  }
  if (udpSocket >= 0) {
    close(udpSocket);
    udpSocket = -1;
    logInfo("UDP socket closed");
  }
  return true;
}

bool TarvoSocketCommunicationInterfaceHandler::connectTcp(const std::string& host) {
  const AddressList addresses =
      resolveIpv4(host.c_str(), kSensorCommandService, SOCK_STREAM, AI_NUMERICSERV);
  if (!addresses) {
    return false;
  }
  const int connected = firstSocketTaken(addresses, [](int candidate, const addrinfo& address) {
    if (!connectWithTimeout(candidate, address)) {
      return false;
    }
    setBlocking(candidate, true);
    return true;
  });
  if (connected < 0) {
    logError("Failed to establish TCP connection to " + host);
    return false;
  }
  tcpSocket = connected;
  logInfo("TCP connection to sensor at " + host + ":" + kSensorCommandService);
  return true;
}

bool TarvoSocketCommunicationInterfaceHandler::readUdpConfiguration() {
  logInfo("Transitioning to CONFIG state to read UDP configuration...");
  transitionToConfigState();
  logInfo("Sensor in CONFIG state, reading UDP configuration...");
  const RegisterDescription* parts[] = {&UDP_BROADCAST_IP_PART1, &UDP_BROADCAST_IP_PART2,
                                        &UDP_BROADCAST_IP_PART3, &UDP_BROADCAST_IP_PART4};
  std::string address;
  for (const RegisterDescription* part : parts) {
    std::uint8_t value = 0;
    if (!readRegister(part->id, part->subId, value)) {
      return false;
    }
    address += (address.empty() ? "" : ".") + std::to_string(value);
  }
  udpBroadcastAddress = address;
  if (!readRegister(UDP_BROADCAST_PORT.id, UDP_BROADCAST_PORT.subId, udpPort)) {
    return false;
  }
  logInfo("Sensor was pre-configured to send UDP packets to " + udpBroadcastAddress + ":" +
          std::to_string(udpPort));
  return true;
}

bool TarvoSocketCommunicationInterfaceHandler::bindUdpSocket(std::uint16_t port) {
  const std::string service = std::to_string(port);
  const AddressList addresses = resolveIpv4(nullptr, service.c_str(), SOCK_DGRAM, AI_PASSIVE);
  if (!addresses) {
    return false;
  }
  const int bound = firstSocketTaken(addresses, [](int candidate, const addrinfo& address) {
    const int enable = 1;
    if (setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
      logError("setsockopt(SO_REUSEADDR) failed: " + systemError());
    }
    if (setsockopt(candidate, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0) {
      logError("setsockopt(SO_REUSEPORT) failed: " + systemError());
    }
    if (bind(candidate, address.ai_addr, address.ai_addrlen) != 0) {
      logError("bind() error: " + systemError());
      return false;
    }
    return true;
  });
  if (bound < 0) {
    logError("Failed to bind UDP socket on port " + service);
    return false;
  }
  udpSocket = bound;
  logInfo("UDP socket bound to port " + service + " and ready to receive");
  return true;
}

bool TarvoSocketCommunicationInterfaceHandler::sendCommand(const std::string& command) {
  ssize_t sent;
  do {
    sent = send(tcpSocket, command.data(), command.size(), MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  if (sent == -1) {
    logError("Failed to send command: " + command);
    return false;
  }
  return true;
}

TarvoProtocolBaseCommunicationInterfaceHandler::ChannelRead
TarvoSocketCommunicationInterfaceHandler::receiveUntil(
    std::chrono::steady_clock::time_point deadline, char* buffer, std::size_t size) {
  const DescriptorRead read = waitAndRead(tcpSocket, buffer, size, deadline);
  switch (read.result) {
    case DescriptorRead::Result::Bytes: return {ChannelRead::Result::Bytes, read.count};
    case DescriptorRead::Result::TimedOut: return {ChannelRead::Result::DeadlinePassed, 0};
    case DescriptorRead::Result::HungUp:
    case DescriptorRead::Result::WaitFailed:
    case DescriptorRead::Result::ReadFailed: break;
  }
  // A TCP hang-up fails at once: the sensor closed the connection (or it
  // broke), so no reply can come on it and waiting out the attempts would
  // only delay the failure.
  return {ChannelRead::Result::Closed, 0};
}

void TarvoSocketCommunicationInterfaceHandler::flushQueuedInput() {
  // Datagrams still queued on the socket were sent before this stream began
  // (the tail of an earlier RUN, sent after its reader had stopped). This
  // runs before the RUN transition, so every datagram of the new stream
  // arrives after it and is read; the bound keeps a sensor that streams
  // anyway from holding the loop.
  if (udpSocket < 0) {
    return;
  }
  std::uint8_t datagram[kDatagramSize];
  for (int i = 0; i < kMaxDiscardedDatagrams; ++i) {
    if (recv(udpSocket, datagram, sizeof datagram, MSG_DONTWAIT) < 0) {
      break;
    }
  }
}

void TarvoSocketCommunicationInterfaceHandler::processFrames() {
  const std::string expectedSource =
      configuration->communicationInterfaceParams->getSensorIpAddress();
  const timeval timeout =
      toTimeval(kReceiveTimeoutPeriods * std::chrono::microseconds(samplePeriodUs));
  if (setsockopt(udpSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    logError("Failed to set socket timeout: " + systemError());
  }

  // Anyone on the sensor's network can send to the port: a flood from
  // elsewhere costs a line a second.
  WarningRateLimit unexpectedSources;
  std::string latestUnexpectedSource;
  const auto tellDropped = [&](std::uint64_t dropped) {
    if (dropped != 0) {
      logWarn(unexpectedSourcesLine(dropped, latestUnexpectedSource, expectedSource));
    }
  };

  std::uint8_t datagram[kDatagramSize];
  const std::size_t size = static_cast<std::size_t>(frameSize);
  while (streaming.load()) {
    if (unexpectedSources.holding()) {
      tellDropped(unexpectedSources.takeHeld(WarningRateLimit::Clock::now()));
    }
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t received = recvfrom(udpSocket, datagram, sizeof datagram, 0,
                                      reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        writeWholeLine(std::cerr, "recvfrom failed: " + systemError() + "\n");
      }
      continue;
    }
    std::string sourceText;
    const DatagramVerdict verdict =
        checkDatagram(static_cast<std::size_t>(received), source, expectedSource, size, sourceText);
    bool crcMatches = false;
    switch (verdict) {
      case DatagramVerdict::TooShort: continue;
      case DatagramVerdict::NotIpv4:
        logWarn("Received packet from non-IPv4 source, family: " +
                std::to_string(source.ss_family));
        continue;
      case DatagramVerdict::AnySource:
        logWarn("Received packet from invalid source address (0.0.0.0)");
        continue;
      case DatagramVerdict::UnexpectedSource:
        if (unexpectedSources.occurred(WarningRateLimit::Clock::now())) {
          logWarn(unexpectedSourceLine(sourceText, expectedSource));
        } else {
          latestUnexpectedSource = sourceText;
        }
        continue;
      case DatagramVerdict::ShortFrame:
        // Not checked, so stale bytes of an earlier frame cannot pass for it.
        ++crcErrorCount;
        break;
      case DatagramVerdict::CheckFrame:
        std::memcpy(currentFrame, datagram, size);
        crcMatches = checkCrc();
        break;
    }
    if (!crcMatches) {
      logWarn("CRC mismatch - Dropping frame");
      continue;
    }
    publishCurrentFrame();
  }
  tellDropped(unexpectedSources.takeHeldNow(WarningRateLimit::Clock::now()));
}

}  // namespace tarvo
