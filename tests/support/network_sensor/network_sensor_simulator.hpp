#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "newer_sensor/newer_sensor_model.hpp"

namespace tarvo_sim {

// A newer-protocol sensor on the network: a TCP server on the sensor's
// address and command port that answers register commands through the shared
// register model, and a UDP sender that streams the model's frames, while the
// model is in RUN, from the sensor's own address to the host address and port
// held in its registers (30,1..4) and (31,1). Meant for a private network
// namespace, where port 23 and every loopback address are the test's own.
class NetworkSensorSimulator {
 public:
  // How the streamed datagrams misbehave.
  enum class DatagramFault { None, WrongSource, Short, BadCrc };

  // Binds the command port and the UDP source; throws std::runtime_error
  // when either cannot be had.
  explicit NetworkSensorSimulator(const std::string& address = "127.0.0.2",
                                  std::uint16_t commandPort = 23);
  ~NetworkSensorSimulator();

  NetworkSensorSimulator(const NetworkSensorSimulator&) = delete;
  NetworkSensorSimulator& operator=(const NetworkSensorSimulator&) = delete;

  newer_sensor::NewerSensorModel& model() { return sensorModel; }
  const std::string& address() const { return sensorAddress; }

  // The UDP target registers: where the sensor sends its frames.
  void setUdpTarget(const std::string& dottedAddress, std::uint16_t port);

  void setDatagramFault(DatagramFault fault, std::size_t shortSize = 10);
  // The address WrongSource datagrams come from.
  void setWrongSourceAddress(const std::string& address);
  // false: the sensor answers commands but sends no datagram.
  void setStreamingEnabled(bool enabled);
  // Replies written in two segments, 50 ms apart.
  void setSplitReplies(bool split);
  // The connection is closed, unanswered, when command number `count` + 1 arrives.
  void closeConnectionAfter(std::size_t count);
  // Each RUN streams its first `count` frames only, then nothing until the
  // next RUN; 0: no end.
  void setFramesPerRun(std::size_t count);

  // One datagram of `bytes` from `fromAddress` to the current UDP target.
  void sendDatagram(const std::vector<std::uint8_t>& bytes, const std::string& fromAddress) const;

  std::uint64_t datagramsSent() const { return sentDatagrams.load(); }
  // The timestamp of the first frame sent since the sensor last entered RUN.
  std::uint32_t firstTimestampOfLastRun() const { return firstTimestampOfRun.load(); }
  std::size_t connectionsAccepted() const { return acceptedConnections.load(); }

 private:
  void run();
  void acceptClient();
  void serveClient();
  void dropClient();
  void sendReply(const std::string& reply);
  void streamDueFrames(std::chrono::steady_clock::time_point now);
  bool udpTarget(std::string& address, std::uint16_t& port) const;

  newer_sensor::NewerSensorModel sensorModel;
  std::string sensorAddress;
  int listener = -1;
  int client = -1;
  int sender = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::string pendingLine;

  mutable std::mutex mutex;
  DatagramFault fault = DatagramFault::None;
  std::size_t shortSize = 10;
  std::string wrongSourceAddress = "127.0.0.3";
  bool streamingEnabled = true;
  bool splitReplies = false;
  std::size_t closeAfter = 0;  // 0: never
  std::size_t commandsOnConnection = 0;
  std::size_t framesPerRun = 0;  // 0: no end

  std::chrono::steady_clock::time_point nextFrameDue{};
  bool wasRunning = false;
  std::size_t framesOfThisRun = 0;
  std::uint32_t timestampUs = 0;
  std::atomic<std::uint32_t> firstTimestampOfRun{0};
  std::atomic<std::uint64_t> sentDatagrams{0};
  std::atomic<std::size_t> acceptedConnections{0};
  std::atomic<bool> stopRequested{false};
  std::thread thread;
};

}  // namespace tarvo_sim
