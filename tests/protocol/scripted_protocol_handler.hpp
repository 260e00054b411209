#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"
#include "newer_sensor/newer_sensor_model.hpp"
#include "protocol_test_support.hpp"

namespace protocol_test {

// A newer-protocol handler whose transport is a script: every sendCommand is
// recorded, every reply wait (one deadline of receiveUntil) hands out the
// next scripted text, in pieces as large as the reader asks for (nothing
// once the script is used up, like a silent sensor).
class ScriptedProtocolHandler : public tarvo::TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  ScriptedProtocolHandler(const tarvo::DriverConfiguration& configuration, BusStorage& bus)
      : TarvoProtocolBaseCommunicationInterfaceHandler(&configuration, &bus.frames, &bus.mutex,
                                                       &bus.newFrameCount, &bus.checkerCondition,
                                                       &bus.dataCondition) {}
  ~ScriptedProtocolHandler() override { stopStreamingThread(); }

  bool openCommunication() override { return true; }
  bool closeCommunication() override { return true; }
  bool sendCommand(const std::string& command) override {
    sent.push_back(command);
    if (sensor != nullptr && sendSucceeds) {
      const std::string reply = sensor->receive(command);
      if (!reply.empty()) {
        replies.push_back(reply);
      }
    }
    return sendSucceeds;
  }
  ChannelRead receiveUntil(std::chrono::steady_clock::time_point deadline, char* buffer,
                           std::size_t size) override {
    if (!waiting || deadline != waitDeadline) {
      waiting = true;
      waitDeadline = deadline;
      ++reads;
      arriving.clear();
      if (transportOpen && !replies.empty()) {
        arriving = replies.front();
        replies.pop_front();
      }
    }
    if (!transportOpen) {
      return {ChannelRead::Result::Closed, 0};
    }
    if (arriving.empty()) {
      return {ChannelRead::Result::DeadlinePassed, 0};
    }
    const std::size_t count = std::min(size, arriving.size());
    arriving.copy(buffer, count);
    arriving.erase(0, count);
    return {ChannelRead::Result::Bytes, count};
  }
  void processFrames() override {
    ++readerRuns;
    while (streaming.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Access to the frame buffers for the CRC tests.
  std::uint8_t* frameBuffer() { return currentFrame; }

  // When set, commands go to this sensor model and its replies are read.
  newer_sensor::NewerSensorModel* sensor = nullptr;
  std::vector<std::string> sent;
  std::deque<std::string> replies;
  // Reply waits made: one per attempt of the register exchange.
  int reads = 0;
  bool sendSucceeds = true;
  bool transportOpen = true;
  std::atomic<int> readerRuns{0};

 private:
  bool waiting = false;
  std::chrono::steady_clock::time_point waitDeadline;
  std::string arriving;  // the rest of the reply of the current wait
};

// A configuration file of the newer generation, parsed.
class ParsedConfig {
 public:
  explicit ParsedConfig(const NewerConfig& config = NewerConfig()) {
    const std::string path = directory.file("config.json");
    writeConfigFile(path, config);
    testing::internal::CaptureStdout();
    parsed = std::make_unique<tarvo::DriverConfiguration>(path);
    testing::internal::GetCapturedStdout();
  }
  const tarvo::DriverConfiguration& get() const { return *parsed; }

 private:
  ScratchDirectory directory;
  std::unique_ptr<tarvo::DriverConfiguration> parsed;
};

}  // namespace protocol_test
