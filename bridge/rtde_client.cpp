#include "bridge/rtde_client.hpp"
#include "bridge/stderr_line.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

// Both services log past 2 GiB.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace ftbridge {
namespace {

void storeBigEndian16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void storeBigEndianDouble(std::uint8_t* out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
}

constexpr const char* kRefusedTypes[] = {"IN_USE", "NOT_FOUND"};

// The text as "%s" prints it: up to the first zero byte.
std::string cText(const std::uint8_t* bytes, std::size_t count) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, count));
  return std::string(reinterpret_cast<const char*>(bytes),
                     end != nullptr ? static_cast<std::size_t>(end - bytes) : count);
}

// The controller names one type per variable, separated by commas, and puts
// a refusal in place of the type of a variable it cannot give.
bool namesRefusal(const std::string& types) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = types.find(',', start);
    const std::string entry =
        types.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (const char* refused : kRefusedTypes) {
      if (entry == refused) return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

enum class Wait { Ready, Interrupted, TimedOut };

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, looking at `interrupted` every
// kRtdeInterruptPoll, until `deadline`. A failing poll counts as ready: the
// call that follows then reports the failure.
Wait waitReady(int fd, short events, const RtdeInterruptCheck& interrupted,
               SteadyClock::time_point deadline) {
  for (;;) {
    if (interrupted && interrupted()) return Wait::Interrupted;
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return Wait::TimedOut;
    // Rounded up, so that the wait never spins on a last fraction of a millisecond.
    const auto step = std::min<SteadyClock::duration>(kRtdeInterruptPoll, left);
    const auto stepMs = std::chrono::ceil<std::chrono::milliseconds>(step);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(stepMs.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return Wait::Ready;
  }
}

// Sends what is left of `bytes` from `sent` on, waiting only while
// `interrupted` lets it and until `deadline`. False when a write failed.
bool sendWaiting(int fd, const std::uint8_t* bytes, std::size_t count, std::size_t& sent,
                 const RtdeInterruptCheck& interrupted, SteadyClock::time_point deadline,
                 Wait& wait) {
  while (sent < count) {
    wait = waitReady(fd, POLLOUT, interrupted, deadline);
    if (wait != Wait::Ready) return false;
    const ssize_t written = ::send(fd, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

// Reads up to `count` bytes, waiting only while `interrupted` lets it and
// until `deadline`. The number read, 0 at end of stream or on a failed read.
std::size_t readWaiting(int fd, std::uint8_t* buffer, std::size_t count,
                        const RtdeInterruptCheck& interrupted, SteadyClock::time_point deadline,
                        Wait& wait) {
  for (;;) {
    wait = waitReady(fd, POLLIN, interrupted, deadline);
    if (wait != Wait::Ready) return 0;
    const ssize_t got = ::recv(fd, buffer, count, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0 && errno == ENOTSOCK) {
      const ssize_t plain = ::read(fd, buffer, count);
      if (plain < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return plain > 0 ? static_cast<std::size_t>(plain) : 0;
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

}  // namespace

void rtde_make_header(HEADER* header, std::uint16_t size, std::uint8_t type) {
  storeBigEndian16(reinterpret_cast<std::uint8_t*>(&header->size), size);
  header->type = type;
}

RtdeSetupReply rtde_decode_setup_reply(const std::uint8_t* bytes, std::size_t count) {
  RtdeSetupReply reply;
  if (count < kRtdeHeaderSize) return reply;
  const std::size_t size = (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
  const std::uint8_t type = bytes[2];
  // A size below the header's own length cannot be a valid reply; there is
  // no payload to read and the set-up does not count.
  if (size < kRtdeHeaderSize || size - kRtdeHeaderSize > kRtdeMaxReplyPayload) {
    reply.complete = true;
    reply.wireSize = size < kRtdeHeaderSize ? kRtdeHeaderSize : size;
    reply.lines = "Invalid RTDE reply size: " + std::to_string(size) + "\n";
    return reply;
  }
  reply.needed = size;
  reply.wireSize = size;
  if (count < size) return reply;
  reply.complete = true;

  const std::uint8_t* payload = bytes + kRtdeHeaderSize;
  const std::size_t payloadSize = size - kRtdeHeaderSize;
  if (type != kRtdeSetupInputs) {
    if (type == kRtdeTextMessage) {
      reply.lines = "Message: " + cText(payload, payloadSize) + "\n";
    }
    return reply;
  }
  const std::uint8_t id = payloadSize > 0 ? payload[0] : 0;
  const std::string types = payloadSize > 0 ? cText(payload + 1, payloadSize - 1) : "";
  reply.accepted = id != 0 && !namesRefusal(types);
  if (reply.accepted) {
    reply.recipeId = id;
    reply.lines = "Successful setup: Recipe id = " + std::to_string(id) + "\n";
  } else {
    reply.lines = "Setup failed!\n";
  }
  reply.lines += "Type of \"input recipe\": " + types + "\n";
  return reply;
}

const char* rtde_reply_unreadable_line(std::size_t received) {
  if (received < 2) return "Reading HEADER.size failed!";
  if (received < kRtdeHeaderSize) return "Reading HEADER.type failed!";
  return "Reading PAYLOAD failed!";
}

std::string rtde_no_answer_line(std::chrono::steady_clock::duration timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout);
  std::ostringstream line;
  line << "No answer to the RTDE set-up within " << seconds.count() << " s\n";
  return line.str();
}

RtdeSetupStatus RtdeSetupExchange::attempt(int socket, const std::string& variables,
                                           std::uint8_t& recipeId,
                                           const RtdeInterruptCheck& interrupted,
                                           std::chrono::steady_clock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  if (requestSent == requestSize) {
    // The request must fit the one package buffer.
    const std::size_t textLength = std::min(variables.size(), kRtdeMaxVariableText);
    requestSize = textLength + kRtdeHeaderSize;
    HEADER header{};
    rtde_make_header(&header, static_cast<std::uint16_t>(requestSize), kRtdeSetupInputs);
    std::memcpy(request, &header, kRtdeHeaderSize);
    std::memcpy(request + kRtdeHeaderSize, variables.data(), textLength);
    requestSent = 0;
  }
  Wait wait = Wait::Ready;
  if (!sendWaiting(socket, request, requestSize, requestSent, interrupted, deadline, wait)) {
    if (wait == Wait::Interrupted) return RtdeSetupStatus::Interrupted;
    // A request that did not go out shows as a failed read below.
    if (wait == Wait::Ready) requestSent = requestSize;
  }

  recipeId = 0;
  // Never more than the reply itself: what follows it belongs to the stream.
  while (wait != Wait::TimedOut && (!decoded.complete || received < decoded.wireSize)) {
    // The rest of a payload too long for the buffer is thrown away: it goes
    // over the payload part again, and `received` may lie past the buffer.
    std::uint8_t* into = reply + kRtdeHeaderSize;
    std::size_t room = std::min(decoded.wireSize - received, sizeof reply - kRtdeHeaderSize);
    if (!decoded.complete) {
      into = reply + received;
      room = decoded.needed - received;
    }
    const std::size_t got = readWaiting(socket, into, room, interrupted, deadline, wait);
    if (wait == Wait::Interrupted) return RtdeSetupStatus::Interrupted;
    if (wait == Wait::TimedOut) break;
    if (got == 0) {
      stdout_line(rtde_reply_unreadable_line(received));
      return RtdeSetupStatus::Unreadable;
    }
    received += got;
    if (!decoded.complete) decoded = rtde_decode_setup_reply(reply, received);
  }
  if (wait == Wait::TimedOut) {
    // What has been sent and read so far stays for the next attempt.
    tarvo::writeWholeLine(std::cout, rtde_no_answer_line(timeout));
    return RtdeSetupStatus::NotSetUp;
  }
  tarvo::writeWholeLine(std::cout, decoded.lines);
  recipeId = decoded.recipeId;
  const bool accepted = decoded.accepted;
  received = 0;
  decoded = RtdeSetupReply{};
  return accepted ? RtdeSetupStatus::Accepted : RtdeSetupStatus::NotSetUp;
}

RtdeSetupStatus rtde_setup_inputs(int socket, const std::string& variables, std::uint8_t& recipeId,
                                  const RtdeInterruptCheck& interrupted) {
  RtdeSetupExchange exchange;
  return exchange.attempt(socket, variables, recipeId, interrupted);
}

std::array<std::uint8_t, kRtdeDataPackageSize> rtde_make_data_package(
    std::uint8_t recipeId, const std::array<double, 6>& values) {
  std::array<std::uint8_t, kRtdeDataPackageSize> package{};
  HEADER header{};
  rtde_make_header(&header, static_cast<std::uint16_t>(kRtdeDataPackageSize), kRtdeDataPackage);
  std::memcpy(package.data(), &header, kRtdeHeaderSize);
  package[kRtdeHeaderSize] = recipeId;
  for (std::size_t i = 0; i < values.size(); ++i) {
    storeBigEndianDouble(package.data() + kRtdeHeaderSize + 1 + 8 * i, values[i]);
  }
  return package;
}

int rtde_send_data_package(int socket, std::uint8_t recipeId, const std::array<double, 6>& values) {
  const auto package = rtde_make_data_package(recipeId, values);
  return write_all(socket, package.data(), package.size());
}

namespace {

// One non-blocking send; the bytes it took, or -1 with errno set.
ssize_t sendNow(int fd, const std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const ssize_t written = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0 || errno != EINTR) return written;
  }
}

bool wouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// True when what the socket still holds, sent or not, is below
// kRtdeDrainedQueueBytes; a descriptor without a send queue counts as drained.
bool drained(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < kRtdeDrainedQueueBytes;
}

// The errors of a send on a connection that the controller closed or reset,
// or that timed out on it.
bool peerGone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED ||
         error == ETIMEDOUT;
}

}  // namespace

std::string rtde_connection_lost_line(int error) {
  return std::string("RTDE connection to the controller lost (") + std::strerror(error) +
         "); the service does not reconnect: restart it";
}

RtdePackageSender::RtdePackageSender(std::ostream& log) : log(log) {}

RtdePackageSender::Outcome RtdePackageSender::fail(int error) {
  if (!lost && peerGone(error)) {
    lost = true;
    const std::string line = rtde_connection_lost_line(error);
    stderr_line(line);
    write_line(log, line);
  }
  return Outcome::Failed;
}

RtdePackageSender::Outcome RtdePackageSender::drop() {
  ++dropped;
  if (!isStalled) {
    isStalled = true;
    stderr_line(kRtdeStalledLine);
  }
  return Outcome::Dropped;
}

RtdePackageSender::Outcome RtdePackageSender::send(int socket, std::uint8_t recipeId,
                                                   const std::array<double, 6>& values) {
  if (pendingFrom < pending.size()) {
    const ssize_t written =
        sendNow(socket, pending.data() + pendingFrom, pending.size() - pendingFrom);
    if (written < 0) return wouldWait(errno) ? drop() : fail(errno);
    pendingFrom += static_cast<std::size_t>(written);
    if (pendingFrom < pending.size()) return drop();
  }
  const auto package = rtde_make_data_package(recipeId, values);
  const ssize_t written = sendNow(socket, package.data(), package.size());
  if (written < 0) return wouldWait(errno) ? drop() : fail(errno);
  if (static_cast<std::size_t>(written) < package.size()) {
    // Started, so it must be finished before anything else goes out.
    pending = package;
    pendingFrom = static_cast<std::size_t>(written);
    return Outcome::Sent;
  }
  if (isStalled && drained(socket)) {
    isStalled = false;
    stderr_line(kRtdeResumedLine, "; ", dropped, " dropped");
    dropped = 0;
  }
  return Outcome::Sent;
}

namespace {

// Waits until the connection under way on `fd` is made or has failed, until
// `deadline`: 0 once made, else the error that ended it, ETIMEDOUT when the
// time ran out.
int awaitConnection(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return ETIMEDOUT;
    // Rounded up, so that the wait never spins on a last fraction of a millisecond.
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(leftMs.count()));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
      return error;
    }
  }
}

// Connects `fd` to `address` within `timeout` and leaves it blocking, as the
// rest of the client expects: 0, or the error. Without the limit a server
// whose accept queue is full, which drops the connection's first packet,
// would hold the connect for the kernel's retries, out of reach of the
// set-up limit and of a stop signal under SA_RESTART.
int connectWithin(int fd, const sockaddr_in& address, SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // An interrupted connect goes on in the background, as one in progress.
    if (error == EINPROGRESS || error == EINTR) error = awaitConnection(fd, deadline);
  }
  if (error == 0 && ::fcntl(fd, F_SETFL, flags) != 0) error = errno;
  return error;
}

}  // namespace

int rtde_connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    stderr_line("socket: ", std::strerror(errno));
    return -1;
  }
  const int noDelay = 1;
  // Neither fails on a TCP socket; without them packages would only be late.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRtdeSendBufferBytes, sizeof kRtdeSendBufferBytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(kRtdePort)));
  ::inet_pton(AF_INET, kRtdeHost, &address.sin_addr);
  const int error = connectWithin(fd, address, kRtdeConnectTimeout);
  if (error != 0) {
    ::close(fd);
    stderr_line("RTDE socket connection failed: ", std::strerror(error));
    return -1;
  }
  return fd;
}

RtdeSetupStatus rtde_setup_inputs_with_retry(int socket, std::uint8_t& recipeId,
                                             const RtdeInterruptCheck& interrupted) {
  const auto firstAttempt = std::chrono::steady_clock::now();
  RtdeSetupExchange exchange;
  for (;;) {
    const RtdeSetupStatus status = exchange.attempt(socket, kRtdeVariables, recipeId, interrupted);
    if (status != RtdeSetupStatus::NotSetUp) return status;
    stdout_line("Could not yet setup RTDE connection.");
    if (std::chrono::steady_clock::now() - firstAttempt > kRtdeSetupLimit) {
      stdout_line("Setup RTDE connection failed!");
      return RtdeSetupStatus::NotSetUp;
    }
    const auto until = std::chrono::steady_clock::now() + kRtdeSetupPause;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      if (interrupted && interrupted()) return RtdeSetupStatus::Interrupted;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kRtdeInterruptPoll, until - now));
    }
  }
}

namespace {

[[noreturn]] void end_service(const RtdeServiceHooks& hooks, int status) {
  hooks.exit(status);
  // Only for a hook that returned: the same exit-time clean-up.
  std::exit(status);
}

}  // namespace

std::uint8_t rtde_connect_and_set_up(int& socket, const RtdeServiceHooks& hooks) {
  socket = rtde_connect();
  if (socket < 0) end_service(hooks, 1);
  hooks.serveInterrupt();
  std::uint8_t recipeId = 0;
  const RtdeSetupStatus status =
      rtde_setup_inputs_with_retry(socket, recipeId, hooks.interruptPending);
  hooks.serveInterrupt();
  if (status != RtdeSetupStatus::Accepted) end_service(hooks, 1);
  return recipeId;
}

}  // namespace ftbridge
