#pragma once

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
// recorded, every readResponse hands out the next scripted text (nothing
// once the script is used up, like a silent sensor).
class ScriptedProtocolHandler : public tarvo::TarvoProtocolBaseCommunicationInterfaceHandler {
 public:
  ScriptedProtocolHandler(const tarvo::DriverConfiguration& configuration, BusStorage& bus)
      : TarvoProtocolBaseCommunicationInterfaceHandler(&configuration, &bus.frames, &bus.mutex,
                                                       &bus.newFrameCount, &bus.checkerCondition,
                                                       &bus.dataCondition) {}
  ~ScriptedProtocolHandler() override {
    streaming.store(false);
    if (streamingThread.joinable()) {
      streamingThread.join();
    }
  }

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
  bool readResponse(char terminator, std::string& response) override {
    ++reads;
    terminators.push_back(terminator);
    if (!transportOpen) {
      return false;
    }
    if (!replies.empty()) {
      response += replies.front();
      replies.pop_front();
    }
    return true;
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
  std::vector<char> terminators;
  int reads = 0;
  bool sendSucceeds = true;
  bool transportOpen = true;
  std::atomic<int> readerRuns{0};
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
