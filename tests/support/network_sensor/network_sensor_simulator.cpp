/*
 * Plays a network sensor: a worker thread started by the constructor polls a wake pipe, a TCP
 * listener and at most one client, answers each newline-terminated command line with the model's
 * reply, and sends frames as UDP datagrams while the model's state register reads Run. The UDP
 * target lives in model registers, so a command can change it as setUdpTarget does. Test knobs
 * such as faults, split replies, close-after and frames per run are set under the mutex from other
 * threads, and the worker copies them before use. The destructor stops the worker through the pipe
 * before any descriptor is closed.
 */
#include "network_sensor_simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "newer_sensor/stream_clock.hpp"

namespace tarvo_sim {
namespace {

// Register and sub-index numbers used here: the state is register 1, sub 2; the target's four
// address octets are subs 1 to 4 of register 30, and its port is sub 1 of register 31.
constexpr int kStateRegister = 1;
constexpr int kStateSub = 2;
constexpr int kUdpAddressRegister = 30;
constexpr int kUdpPortRegister = 31;
constexpr auto kIdlePoll = std::chrono::milliseconds(10);
constexpr auto kSplitPause = std::chrono::milliseconds(50);
// Upper bound on frames sent by one streamDueFrames call while catching up.
constexpr int kMaxBurst = 20;

// Throws for anything inet_pton does not take as a dotted IPv4 address; the port is stored in
// network order.
sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return socketAddress;
}

// Reads errno when called, so a caller must keep errno intact up to this call, as the constructor
// does around close.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A datagram socket bound to `address` (any port), the source of what it sends.
int boundSender(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  // Port 0 lets the kernel pick one; only the source address matters to the receiver.
  const sockaddr_in local = ipv4(address, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    fail("bind " + address);
  }
  return fd;
}

}  // namespace

NetworkSensorSimulator::NetworkSensorSimulator(const std::string& address,
                                               std::uint16_t commandPort)
    : sensorAddress(address) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    fail("socket");
  }
  const int enable = 1;
  // Lets a new simulator bind the same address and port while connections of an earlier one
  // linger.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
  const sockaddr_in local = ipv4(address, commandPort);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 4) != 0) {
    const int saved = errno;
    close(listener);
    errno = saved;
    fail("listen on " + address + ":" + std::to_string(commandPort));
  }
  sender = boundSender(address);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  // Started last, so every descriptor that run uses already exists.
  thread = std::thread(&NetworkSensorSimulator::run, this);
}

// The byte on the pipe ends the worker's poll at once instead of after its timeout; joining before
// any close means the worker never uses a closed descriptor.
NetworkSensorSimulator::~NetworkSensorSimulator() {
  stopRequested = true;
  const char byte = 0;
  (void)!write(wakeWrite, &byte, 1);
  thread.join();
  dropClient();
  close(listener);
  close(sender);
  close(wakeRead);
  close(wakeWrite);
}

void NetworkSensorSimulator::setUdpTarget(const std::string& dottedAddress, std::uint16_t port) {
  const sockaddr_in target = ipv4(dottedAddress, port);
  const std::uint32_t hostOrder = ntohl(target.sin_addr.s_addr);
  for (int part = 1; part <= 4; ++part) {
    sensorModel.setRegister(kUdpAddressRegister, part, (hostOrder >> (8 * (4 - part))) & 0xFF);
  }
  sensorModel.setRegister(kUdpPortRegister, 1, port);
}

void NetworkSensorSimulator::setDatagramFault(DatagramFault value, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  fault = value;
  shortSize = size;
}

void NetworkSensorSimulator::setWrongSourceAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex);
  wrongSourceAddress = address;
}

void NetworkSensorSimulator::setStreamingEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex);
  streamingEnabled = enabled;
}

void NetworkSensorSimulator::setSplitReplies(bool split) {
  std::lock_guard<std::mutex> lock(mutex);
  splitReplies = split;
}

void NetworkSensorSimulator::closeConnectionAfter(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  closeAfter = count;
}

void NetworkSensorSimulator::setFramesPerRun(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  framesPerRun = count;
}

// Rebuilds dotted text from the low byte of each octet register; a port of 0 counts as no target.
bool NetworkSensorSimulator::udpTarget(std::string& address, std::uint16_t& port) const {
  std::uint32_t parts[4];
  for (int part = 1; part <= 4; ++part) {
    parts[part - 1] = sensorModel.registerValue(kUdpAddressRegister, part) & 0xFF;
  }
  address = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
            std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  port = static_cast<std::uint16_t>(sensorModel.registerValue(kUdpPortRegister, 1));
  return port != 0;
}

void NetworkSensorSimulator::sendDatagram(const std::vector<std::uint8_t>& bytes,
                                          const std::string& fromAddress) const {
  std::string address;
  std::uint16_t port = 0;
  if (!udpTarget(address, port)) {
    return;
  }
  const sockaddr_in target = ipv4(address, port);
  // Another source address gets a socket bound to it for this one datagram, closed right after, so
  // the receiver sees a different sender.
  const int fd = fromAddress == sensorAddress ? sender : boundSender(fromAddress);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
         sizeof target);
  if (fd != sender) {
    close(fd);
  }
}

void NetworkSensorSimulator::run() {
  newer_sensor::keepStreamClock();
  while (!stopRequested) {
    // The client entry is passed to poll only while a connection exists.
    pollfd fds[3] = {{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
    const nfds_t count = client >= 0 ? 3 : 2;
    // Half of kIdlePoll, 5 ms, bounds how late a due frame can be when no socket is active.
    const int ready = poll(fds, count, static_cast<int>(kIdlePoll.count()) / 2);
    // An interrupted poll just goes round again; any other error ends the worker and with it all
    // streaming.
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      acceptClient();
    }
    // A hang-up or error also goes to serveClient, whose recv then returns 0 or less and drops the
    // client.
    if (ready > 0 && count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      serveClient();
    }
    streamDueFrames(std::chrono::steady_clock::now());
  }
}

void NetworkSensorSimulator::acceptClient() {
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) {
    return;
  }
  // A new connection replaces the old one, and any unfinished line of the old one is discarded.
  dropClient();  // the sensor serves one host at a time
  client = accepted;
  pendingLine.clear();
  {
    std::lock_guard<std::mutex> lock(mutex);
    commandsOnConnection = 0;
  }
  ++acceptedConnections;
}

void NetworkSensorSimulator::dropClient() {
  if (client >= 0) {
    close(client);
    client = -1;
  }
}

// Appends up to 1024 received bytes to pendingLine and serves each complete line in turn; an
// unfinished tail waits for the next recv.
void NetworkSensorSimulator::serveClient() {
  char buffer[1024];
  const ssize_t count = recv(client, buffer, sizeof buffer, 0);
  if (count <= 0) {
    dropClient();
    return;
  }
  pendingLine.append(buffer, static_cast<std::size_t>(count));
  std::size_t end;
  while (client >= 0 && (end = pendingLine.find('\n')) != std::string::npos) {
    const std::string line = pendingLine.substr(0, end);
    pendingLine.erase(0, end + 1);
    bool closeNow;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++commandsOnConnection;
      // With closeAfter 2, the first two commands are answered and the third closes the connection
      // unanswered; 0 never closes.
      closeNow = closeAfter != 0 && commandsOnConnection > closeAfter;
    }
    if (closeNow) {
      dropClient();
      return;
    }
    const std::string reply = sensorModel.handleCommand(line);
    // Like the real sensor, it streams from the state change on: the first
    // frame of a RUN leaves before the reply to the command that began it.
    streamDueFrames(std::chrono::steady_clock::now());
    sendReply(reply);
  }
}

// An empty reply sends nothing; MSG_NOSIGNAL makes a vanished peer an error result instead of
// SIGPIPE.
void NetworkSensorSimulator::sendReply(const std::string& reply) {
  if (reply.empty()) {
    return;
  }
  bool split;
  {
    std::lock_guard<std::mutex> lock(mutex);
    split = splitReplies;
  }
  if (!split || reply.size() < 2) {
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    return;
  }
  // A 9-byte reply goes out as 4 bytes, a 50 ms pause, then 5 bytes, so the reader must join two
  // segments.
  const std::size_t half = reply.size() / 2;
  send(client, reply.data(), half, MSG_NOSIGNAL);
  std::this_thread::sleep_for(kSplitPause);
  send(client, reply.data() + half, reply.size() - half, MSG_NOSIGNAL);
}

void NetworkSensorSimulator::streamDueFrames(std::chrono::steady_clock::time_point now) {
  const bool running = sensorModel.registerValue(kStateRegister, kStateSub) ==
                       static_cast<std::uint32_t>(newer_sensor::SensorState::Run);
  const double rate = sensorModel.rateHz();
  DatagramFault currentFault;
  std::size_t currentShortSize;
  std::string wrongSource;
  bool enabled;
  std::size_t limit;
  {
    std::lock_guard<std::mutex> lock(mutex);
    currentFault = fault;
    currentShortSize = shortSize;
    wrongSource = wrongSourceAddress;
    enabled = streamingEnabled;
    limit = framesPerRun;
  }
  // Leaving Run, disabling, or a rate of 0 or less clears wasRunning, so the next start begins a
  // fresh run with its counters reset.
  if (!running || !enabled || rate <= 0.0) {
    wasRunning = false;
    return;
  }
  // At 500 Hz the period is 2 ms.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  if (!wasRunning) {
    wasRunning = true;
    nextFrameDue = now;
    firstTimestampOfRun = timestampUs;
    framesOfThisRun = 0;
  }
  for (int burst = 0; burst < kMaxBurst && nextFrameDue <= now; ++burst) {
    // Once the run's limit is reached, frames stay stopped until the run ends and a new one
    // starts.
    if (limit != 0 && framesOfThisRun >= limit) {
      nextFrameDue = now + period;
      return;
    }
    ++framesOfThisRun;
    std::vector<std::uint8_t> frame = sensorModel.makeFrame(timestampUs);
    // Advances by the truncated period in microseconds: 2000 at 500 Hz, 3333 at 300 Hz.
    timestampUs += static_cast<std::uint32_t>(1e6 / rate);
    nextFrameDue += period;
    std::string from = sensorAddress;
    switch (currentFault) {
      case DatagramFault::None:
        break;
      case DatagramFault::WrongSource:
        from = wrongSource;
        break;
      case DatagramFault::Short:
        // Only shortens; a shortSize above the frame length leaves it whole.
        frame.resize(std::min(frame.size(), currentShortSize));
        break;
      case DatagramFault::BadCrc:
        break;
    }
    if (currentFault == DatagramFault::BadCrc || sensorModel.cableCorruptsNow()) {
      // Flipping every bit of the last byte always changes it, whatever its value.
      frame.back() ^= 0xFF;
    }
    sendDatagram(frame, from);
    ++sentDatagrams;
  }
  if (nextFrameDue <= now) {
    // More than kMaxBurst frames behind, the backlog is dropped and the next frame is due one
    // period from now.
    nextFrameDue = now + period;  // far behind: skip rather than flood
  }
}

}  // namespace tarvo_sim
