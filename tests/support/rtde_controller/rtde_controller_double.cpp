/*
 * Serves a TCP peer on loopback that speaks in packages, each with a 3-byte header: a big-endian
 * 16-bit size that counts the header, then a type byte. start() binds and listens, then either
 * runs serve() on a worker thread or, with neverAccept, fills the accept queue with its own
 * connection and accepts nothing. The worker takes one connection at a time. It stores each 'I'
 * package as a Setup and answers it according to options.reply; it stores any other type as a
 * Package, and once data is flowing it may send timed 'M' messages. The lists and the connection
 * count are guarded by `mutex`, and `changed` wakes the waitFor methods. A byte written to
 * stopPipe makes every poll of the worker return, which is how stop() ends it.
 */
#include "rtde_controller_double.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace rtde_double {
namespace {

// Header layout: size high byte, size low byte, type.
constexpr std::size_t kHeaderSize = 3;
// 3 header bytes plus 1 recipe id plus six 8-byte doubles makes 52. Only packages of this size
// have their values decoded.
constexpr std::size_t kDataPackageSize = 52;
constexpr char kMessageText[] = "input recipe not available";
constexpr char kStreamingMessage[] = "Program running";
constexpr char kInUse[] = "IN_USE";
constexpr char kNotFound[] = "NOT_FOUND";

// The controller's type for a variable name; empty for a name it lacks.
std::string variableType(const std::string& name) {
  if (name == "external_force_torque") return "VECTOR6D";
  if (name == "speed_slider_mask" || name == "input_bit_registers0_to_31") return "UINT32";
  if (name == "speed_slider_fraction") return "DOUBLE";
  for (const char* prefix : {"input_double_register_", "input_int_register_"}) {
    const std::string text = prefix;
    // The digit check runs before std::stoi, so stoi only ever sees one or two digits.
    if (name.size() > text.size() && name.size() <= text.size() + 2 &&
        name.compare(0, text.size(), text) == 0 &&
        name.find_first_not_of("0123456789", text.size()) == std::string::npos &&
        std::stoi(name.substr(text.size())) < 48) {
      return text == "input_double_register_" ? "DOUBLE" : "INT32";
    }
  }
  return "";
}

// Keeps empty pieces. "" gives one empty name, and "a,,b" gives "a", "", "b".
std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // A length of npos takes the rest of the text for the last name.
    names.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

bool writeExactly(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A return of 0 or
    // any error other than EINTR gives false.
    const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// `size` is written as given rather than derived from the payload, so a caller can announce a size
// that is not the true one. Malformed uses this. For 303 the header bytes are 0x01 0x2F.
std::vector<std::uint8_t> reply(std::size_t size, std::uint8_t type,
                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> bytes(kHeaderSize + payload.size());
  bytes[0] = static_cast<std::uint8_t>(size >> 8);
  bytes[1] = static_cast<std::uint8_t>(size & 0xFF);
  bytes[2] = type;
  if (!payload.empty()) std::memcpy(bytes.data() + kHeaderSize, payload.data(), payload.size());
  return bytes;
}

// How long the double waits on the kernel for its own connection that fills
// the accept queue; on loopback it takes microseconds.
constexpr double kQueueFillSeconds = 5.0;

double bigEndianDouble(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  // The first byte becomes the most significant. memcpy then reinterprets the 64 bits as a double
  // without breaking aliasing rules.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// Waits until `fd` is ready for `events`, for up to `seconds`; false when the
// time ran out or the wait failed.
bool waitReady(int fd, short events, double seconds) {
  // The poll timeout is rounded up by 1 ms so it never wakes just short of `until` and spins. With
  // 0.4 ms left, it waits 1 ms.
  const std::int64_t until = monotonicNs() + static_cast<std::int64_t>(seconds * 1e9);
  for (std::int64_t now = monotonicNs(); now < until; now = monotonicNs()) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>((until - now) / 1000000 + 1));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

// With `streaming` and a message period set, the first call schedules the first message one period
// ahead. When a message is due it is sent before reading, and the poll waits at most until the
// next one. False on stop, on end of stream (read returns 0) or on a read error.
bool ControllerDouble::readExactly(int fd, std::uint8_t* out, std::size_t count,
                                   bool streaming) {
  while (count > 0) {
    int timeoutMs = -1;
    if (streaming && options.messageEverySeconds > 0) {
      const std::int64_t now = monotonicNs();
      if (nextMessageNs < 0) nextMessageNs = now + static_cast<std::int64_t>(
                                                       options.messageEverySeconds * 1e9);
      if (now >= nextMessageNs) {
        // Numbered from messagesSent + 1: "Program running 1", "Program running 2". A message that
        // could not go out does not count, so the next one reuses its number.
        sendMessage(fd, kStreamingMessage + std::string(" ") + std::to_string(messagesSent + 1),
                    false);
        // Moves on by exactly one period, so after a long wait the missed messages go out one per
        // loop pass.
        nextMessageNs += static_cast<std::int64_t>(options.messageEverySeconds * 1e9);
        continue;
      }
      timeoutMs = static_cast<int>((nextMessageNs - now) / 1000000 + 1);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // A timeout only means a message may be due, and the loop top checks that.
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, out, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sleeps, or returns false at once when stopped.
bool ControllerDouble::pause(double seconds) {
  pollfd stop{stopPipe[0], POLLIN, 0};
  const std::int64_t until = monotonicNs() + static_cast<std::int64_t>(seconds * 1e9);
  for (std::int64_t now = monotonicNs(); now < until; now = monotonicNs()) {
    if (::poll(&stop, 1, static_cast<int>((until - now) / 1000000 + 1)) > 0) return false;
  }
  return true;
}

// A text message as the controller sends it: 'M', the level byte, the text.
// While streaming it never waits: a client that reads nothing must not stop
// the double from reading its packages.
void ControllerDouble::sendMessage(int fd, const std::string& text, bool mayWait) {
  // Filled with the level byte, after which the text overwrites everything from index 1.
  std::vector<std::uint8_t> payload(1 + text.size(), kMessageLevelInfo);
  std::memcpy(payload.data() + 1, text.data(), text.size());
  const std::vector<std::uint8_t> bytes = reply(kHeaderSize + payload.size(), 'M', payload);
  // Timestamped before sending, so a blocking write does not delay the recorded time.
  const std::int64_t sent = monotonicNs();
  if (mayWait) {
    if (!writeExactly(fd, bytes)) return;
  } else if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
             static_cast<ssize_t>(bytes.size())) {
    return;
  }
  ++messagesSent;
  {
    std::lock_guard<std::mutex> lock(mutex);
    messageList.push_back(Message{sent, text});
  }
  changed.notify_all();
  record("message " + std::to_string(sent) + " " + text);
}

// The names are the words the --reply option accepts.
const char* replyName(SetupReply reply) {
  switch (reply) {
    case SetupReply::Accept: return "accept";
    case SetupReply::Message: return "M";
    case SetupReply::Malformed: return "malformed";
    case SetupReply::Oversize: return "oversize";
    case SetupReply::Close: return "close";
    case SetupReply::InUse: return "IN_USE";
    case SetupReply::Silent: return "silent";
    case SetupReply::Half: return "half";
  }
  return "";
}

// Leaves `reply` unchanged when `text` matches no name.
bool parseReply(const std::string& text, SetupReply& reply) {
  for (SetupReply candidate : {SetupReply::Accept, SetupReply::Message, SetupReply::Malformed,
                               SetupReply::Oversize, SetupReply::Close, SetupReply::InUse,
                               SetupReply::Silent, SetupReply::Half}) {
    if (text == replyName(candidate)) {
      reply = candidate;
      return true;
    }
  }
  return false;
}

ControllerDouble::ControllerDouble(Options options) : options(std::move(options)) {}

ControllerDouble::~ControllerDouble() { stop(); }

void ControllerDouble::start() {
  if (!options.recordPath.empty()) {
    recordFile = std::fopen(options.recordPath.c_str(), "w");
    if (recordFile == nullptr) {
      throw std::runtime_error("cannot open record file " + options.recordPath);
    }
  }
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (options.receiveBuffer > 0) {
    // Set before listen, so that the accepted connection starts with it.
    ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                 sizeof options.receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, options.neverAccept ? 0 : 4) != 0) {
    const std::string text = std::strerror(errno);
    ::close(listenFd);
    listenFd = -1;
    throw std::runtime_error("bind/listen on port " + std::to_string(options.port) + ": " + text);
  }
  // Reads back the port actually bound, which differs from options.port when that is 0.
  socklen_t length = sizeof address;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  boundPort = ntohs(address.sin_port);
  // Created before the worker or queue filler needs it. Without it stop() could not wake a blocked
  // poll.
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.neverAccept) {
    fillAcceptQueue();
    return;
  }
  worker = std::thread([this] { serve(); });
}

// Connects without blocking to the double's own port and never accepts the connection. EINPROGRESS
// is normal for a non-blocking connect; writability and then SO_ERROR tell whether it completed.
void ControllerDouble::fillAcceptQueue() {
  queueFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (queueFiller < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(boundPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  socklen_t length = sizeof error;
  if ((::connect(queueFiller, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
       errno != EINPROGRESS) ||
      !waitReady(queueFiller, POLLOUT, kQueueFillSeconds) ||
      ::getsockopt(queueFiller, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    throw std::runtime_error("cannot connect to fill the accept queue");
  }
  // A listening socket reads ready once a connection waits in its queue;
  // with a backlog of 0 that one fills it.
  if (!waitReady(listenFd, POLLIN, kQueueFillSeconds)) {
    throw std::runtime_error("the filling connection never reached the accept queue");
  }
}

// Writes the stop byte only when a worker runs, then closes every descriptor and sets it to -1. A
// second call therefore finds nothing to do, as when the destructor follows an explicit stop().
void ControllerDouble::stop() {
  if (worker.joinable()) {
    const char byte = 0;
    (void)!::write(stopPipe[1], &byte, 1);
    worker.join();
  }
  for (int* fd : {&queueFiller, &listenFd, &stopPipe[0], &stopPipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (recordFile != nullptr) {
    std::fclose(recordFile);
    recordFile = nullptr;
  }
}

// Flushes after each line so another process can follow the file while the double runs.
void ControllerDouble::record(const std::string& line) {
  if (recordFile == nullptr) return;
  std::fputs(line.c_str(), recordFile);
  std::fputc('\n', recordFile);
  std::fflush(recordFile);
}

// Serves connections strictly one after another; a new one is accepted only after serveConnection
// returns. A failed accept just goes back to waiting.
void ControllerDouble::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++connectionCount;
    }
    changed.notify_all();
    record("connect " + std::to_string(monotonicNs()));
    serveConnection(fd);
    ::close(fd);
    record("closed " + std::to_string(monotonicNs()));
  }
}

// Reads one package per pass and returns, so that serve() closes the socket, on stop, end of
// stream, a failed answer, or after closeAfterPackages data packages. Timed messages start only
// once the first non-setup package has arrived.
void ControllerDouble::serveConnection(int fd) {
  long dataPackages = 0;
  for (;;) {
    std::uint8_t header[kHeaderSize];
    if (!readExactly(fd, header, kHeaderSize, dataPackages > 0)) return;
    const std::int64_t arrival = monotonicNs();
    const std::size_t size = (static_cast<std::size_t>(header[0]) << 8) | header[1];
    // A size of 3 or less, even 0 or 2, gives an empty payload. Header 00 34 'U' gives size 52 and
    // a 49-byte payload.
    std::vector<std::uint8_t> payload(size > kHeaderSize ? size - kHeaderSize : 0);
    if (!readExactly(fd, payload.data(), payload.size(), dataPackages > 0)) return;

    if (header[2] == 'I') {
      Setup setup;
      setup.arrivalNs = arrival;
      setup.variables.assign(payload.begin(), payload.end());
      setup.raw.resize(kHeaderSize + payload.size());
      std::memcpy(setup.raw.data(), header, kHeaderSize);
      if (!payload.empty()) {
        std::memcpy(setup.raw.data() + kHeaderSize, payload.data(), payload.size());
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        setupList.push_back(setup);
      }
      changed.notify_all();
      record("setup " + std::to_string(arrival) + " " + setup.variables);
      // A false answer, for example for Close or a failed write, ends the connection.
      if (!answerSetup(fd, setup)) return;
      continue;
    }

    Package package;
    package.arrivalNs = arrival;
    package.size = static_cast<std::uint16_t>(size);
    package.type = header[2];
    // Packages of any other size are stored with their recipe id and values left as Package sets
    // them by default.
    if (size == kDataPackageSize && !payload.empty()) {
      package.recipeId = payload[0];
      for (std::size_t i = 0; i < 6; ++i) {
        package.values[i] = bigEndianDouble(payload.data() + 1 + 8 * i);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      packageList.push_back(package);
    }
    changed.notify_all();
    char line[512];
    std::snprintf(line, sizeof line, "data %lld %u %u %c %.17g %.17g %.17g %.17g %.17g %.17g",
                  static_cast<long long>(arrival), static_cast<unsigned>(package.size),
                  static_cast<unsigned>(package.recipeId), package.type, package.values[0],
                  package.values[1], package.values[2], package.values[3], package.values[4],
                  package.values[5]);
    record(line);
    ++dataPackages;
    // With closeAfterPackages at 0, the first data package already makes 1 ≥ 0, so the connection
    // closes after it.
    if (options.closeAfterPackages >= 0 && dataPackages >= options.closeAfterPackages) {
      return;
    }
    // Equality makes the stall happen once, at exactly that count. A stop during the stall ends
    // the connection.
    if (dataPackages == options.stallAfterPackages) {
      record("stall " + std::to_string(monotonicNs()));
      if (!pause(options.stallSeconds)) return;
      record("resume " + std::to_string(monotonicNs()));
    }
  }
}

bool ControllerDouble::sendPart(int fd, const std::vector<std::uint8_t>& bytes, std::size_t from,
                                std::size_t to) {
  if (!writeExactly(fd, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from),
                                                  bytes.begin() + static_cast<long>(to)))) {
    return false;
  }
  // Only part of a split or half reply leaves a "reply" line with its byte count.
  if (to - from < bytes.size()) {
    record("reply " + std::to_string(monotonicNs()) + " " + std::to_string(to - from));
  }
  return true;
}

bool ControllerDouble::sendReply(int fd, const std::vector<std::uint8_t>& bytes) {
  // Only the first setup with Half gets the first half of its reply (7 bytes send 3). Later setups
  // get nothing, yet the connection stays open.
  if (options.reply == SetupReply::Half) {
    if (halfSent) return true;
    halfSent = true;
    return sendPart(fd, bytes, 0, bytes.size() / 2);
  }
  if (options.splitAfter < 0 || static_cast<std::size_t>(options.splitAfter) >= bytes.size()) {
    return sendPart(fd, bytes, 0, bytes.size());
  }
  const auto split = static_cast<std::size_t>(options.splitAfter);
  // With splitAfter 2 on a 30-byte reply, 2 bytes go out, then after the pause 28. A stop during
  // the pause sends nothing more and ends the connection.
  return sendPart(fd, bytes, 0, split) && pause(options.splitPauseSeconds) &&
         sendPart(fd, bytes, split, bytes.size());
}

bool ControllerDouble::answerSetup(int fd, const Setup& setup) {
  // `firstSetupNs` is kept across connections, so refuseSeconds counts from the very first setup
  // the double saw.
  if (firstSetupNs < 0) firstSetupNs = setup.arrivalNs;
  const double sinceFirst = static_cast<double>(setup.arrivalNs - firstSetupNs) / 1e9;
  // Silent sends neither messages nor a reply, and the connection stays open.
  if (options.reply == SetupReply::Silent) return true;
  for (int i = 0; i < options.messagesBeforeReply; ++i) {
    // These messages precede every reply kind except Silent, Close included.
    sendMessage(fd, kMessageText, true);
  }
  std::vector<std::uint8_t> payload;
  switch (options.reply) {
    case SetupReply::Close:
      return false;
    case SetupReply::Message:
      payload.assign(kMessageText, kMessageText + sizeof kMessageText - 1);
      return sendReply(fd, reply(kHeaderSize + payload.size(), 'M', payload));
    case SetupReply::Malformed:
      // A size smaller than the header itself.
      return sendReply(fd, reply(2, 'I', {}));
    case SetupReply::Oversize:
      payload.assign(300, 'V');
      // 303 bytes in all: the recipe id followed by 299 'V' bytes.
      payload[0] = options.recipeId;
      return sendReply(fd, reply(kHeaderSize + payload.size(), 'I', payload));
    case SetupReply::Accept:
    case SetupReply::InUse:
    case SetupReply::Silent:
    case SetupReply::Half:
      break;
  }
  std::string types;
  for (const std::string& name : splitNames(setup.variables)) {
    // The name in --without-variable is treated as unknown even when the controller would know it.
    std::string type = name == options.missingVariable ? "" : variableType(name);
    if (type.empty()) {
      type = options.refuseUnknownNames ? kNotFound : "VECTOR6D";
    } else if (options.reply == SetupReply::InUse && name == "external_force_torque") {
      type = kInUse;
    }
    types += (types.empty() ? "" : ",") + type;
  }
  // A controller gives a recipe id also when it names a variable IN_USE or
  // NOT_FOUND; only the type text tells the refusal.
  const std::uint8_t id = sinceFirst < options.refuseSeconds ? 0 : options.recipeId;
  payload.assign(1, id);
  payload.insert(payload.end(), types.begin(), types.end());
  return sendReply(fd, reply(kHeaderSize + payload.size(), 'I', payload));
}

// Returns a copy taken under the lock, so the worker can keep appending while the caller reads.
std::vector<Setup> ControllerDouble::setups() const {
  std::lock_guard<std::mutex> lock(mutex);
  return setupList;
}

std::vector<Package> ControllerDouble::packages() const {
  std::lock_guard<std::mutex> lock(mutex);
  return packageList;
}

std::vector<Message> ControllerDouble::messages() const {
  std::lock_guard<std::mutex> lock(mutex);
  return messageList;
}

int ControllerDouble::connections() const {
  std::lock_guard<std::mutex> lock(mutex);
  return connectionCount;
}

bool ControllerDouble::waitForPackages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  // The worker notifies `changed` after each append. False means the timeout passed with fewer
  // than `count` packages.
  return changed.wait_for(lock, timeout, [&] { return packageList.size() >= count; });
}

bool ControllerDouble::waitForSetups(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return setupList.size() >= count; });
}

}  // namespace rtde_double
