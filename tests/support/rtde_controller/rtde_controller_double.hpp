#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the robot controller's RTDE server on loopback: it answers
// input recipe set-ups as a test asks (accept, refuse for a while, text
// message, malformed or oversized reply, close, "IN_USE", no answer at all,
// half an answer and then nothing, an answer in two parts with a pause),
// names an unknown variable "NOT_FOUND" as a controller does, sends text
// messages in the controller's format (level byte first) before a reply or
// while packages stream, can stop reading for a while, and records every
// package with its arrival time on the monotonic clock. It can also listen
// and never accept, with its accept queue full, as a hung or overloaded
// controller does: the kernel then drops a client's first packet, and the
// client's connect waits.
namespace rtde_double {

// Half: the first set-up gets the first half of an accepting reply, and no
// set-up gets anything more.
enum class SetupReply { Accept, Message, Malformed, Oversize, Close, InUse, Silent, Half };

// The level byte that starts a text message.
constexpr std::uint8_t kMessageLevelInfo = 3;

struct Options {
  std::uint16_t port = 30004;  // 0: any free port
  SetupReply reply = SetupReply::Accept;
  // Refuse (recipe id 0) while less than this has passed since the first set-up.
  double refuseSeconds = 0.0;
  std::uint8_t recipeId = 1;
  // Close the connection after this many data packages; negative: never.
  long closeAfterPackages = -1;
  // Also write every event as a line to this file when not empty.
  std::string recordPath;
  // Name a variable the controller does not have "NOT_FOUND" in the reply.
  bool refuseUnknownNames = true;
  // A variable this controller lacks, as an older one does; empty: none.
  std::string missingVariable;
  // Text messages sent before each set-up reply.
  int messagesBeforeReply = 0;
  // A text message this often once data packages arrive; 0: none.
  double messageEverySeconds = 0.0;
  // Stop reading after this many data packages (negative: never), for
  // stallSeconds, then read again.
  long stallAfterPackages = -1;
  double stallSeconds = 0.0;
  // Receive buffer of the connection in bytes (0: the system's), so that a
  // stall fills the client's way soon.
  int receiveBuffer = 0;
  // Each set-up reply goes out as its first splitAfter bytes, then, after
  // splitPauseSeconds, the rest; negative: whole.
  long splitAfter = -1;
  double splitPauseSeconds = 0.0;
  // Listen with a backlog of 0, fill the accept queue with a connection of
  // the double's own and never accept: the other options then do nothing.
  bool neverAccept = false;
};

struct Setup {
  std::int64_t arrivalNs = 0;
  std::string variables;
  std::vector<std::uint8_t> raw;  // the whole request, header included
};

struct Message {
  std::int64_t sentNs = 0;
  std::string text;
};

struct Package {
  std::int64_t arrivalNs = 0;
  std::uint16_t size = 0;
  std::uint8_t type = 0;
  std::uint8_t recipeId = 0;
  std::array<double, 6> values{};
};

std::int64_t monotonicNs();
const char* replyName(SetupReply reply);
bool parseReply(const std::string& text, SetupReply& reply);

class ControllerDouble {
 public:
  explicit ControllerDouble(Options options);
  ~ControllerDouble();
  ControllerDouble(const ControllerDouble&) = delete;
  ControllerDouble& operator=(const ControllerDouble&) = delete;

  // Binds 127.0.0.1 and starts serving; throws std::runtime_error on failure.
  void start();
  void stop();
  std::uint16_t port() const { return boundPort; }

  std::vector<Setup> setups() const;
  std::vector<Package> packages() const;
  int connections() const;
  std::vector<Message> messages() const;
  // Waits until at least `count` packages arrived; false on time-out.
  bool waitForPackages(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForSetups(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  // Connects to the listening socket and waits until the kernel has queued
  // that connection for an accept; throws std::runtime_error when it cannot.
  void fillAcceptQueue();
  void serveConnection(int fd);
  bool answerSetup(int fd, const Setup& setup);
  // Sends a set-up reply as the options say, recording each part of one
  // that goes out in parts.
  bool sendReply(int fd, const std::vector<std::uint8_t>& bytes);
  bool sendPart(int fd, const std::vector<std::uint8_t>& bytes, std::size_t from,
                std::size_t to);
  void sendMessage(int fd, const std::string& text, bool mayWait);
  void record(const std::string& line);
  // Reads exactly count bytes, sending the streaming-time messages that fall
  // due meanwhile; false when stopped or the peer went away.
  bool readExactly(int fd, std::uint8_t* out, std::size_t count, bool streaming);
  bool pause(double seconds);

  Options options;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  // The connection that fills the accept queue when never accepting.
  int queueFiller = -1;
  std::uint16_t boundPort = 0;
  std::thread worker;
  std::FILE* recordFile = nullptr;
  std::int64_t firstSetupNs = -1;
  std::int64_t nextMessageNs = -1;
  long messagesSent = 0;
  bool halfSent = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Setup> setupList;
  std::vector<Package> packageList;
  std::vector<Message> messageList;
  int connectionCount = 0;
};

}  // namespace rtde_double
