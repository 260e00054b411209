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
// message, malformed or oversized reply, close) and records every package
// with its arrival time on the monotonic clock.
namespace rtde_double {

enum class SetupReply { Accept, Message, Malformed, Oversize, Close };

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
};

struct Setup {
  std::int64_t arrivalNs = 0;
  std::string variables;
  std::vector<std::uint8_t> raw;  // the whole request, header included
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
  // Waits until at least `count` packages arrived; false on time-out.
  bool waitForPackages(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForSetups(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void serveConnection(int fd);
  bool answerSetup(int fd, const Setup& setup);
  void record(const std::string& line);

  Options options;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  std::uint16_t boundPort = 0;
  std::thread worker;
  std::FILE* recordFile = nullptr;
  std::int64_t firstSetupNs = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Setup> setupList;
  std::vector<Package> packageList;
  int connectionCount = 0;
};

}  // namespace rtde_double
