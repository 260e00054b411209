#pragma once

#include <memory>
#include <string>

#include "newer_sensor/pty_newer_sensor.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"
#include "protocol_test_support.hpp"

namespace protocol_test {

// The serial handler with its descriptor and counters in reach of the tests.
class TestableBinaryHandler : public tarvo::TarvoBinaryCommunicationInterfaceHandler {
 public:
  TestableBinaryHandler(const tarvo::DriverConfiguration& configuration, BusStorage& bus)
      : TarvoBinaryCommunicationInterfaceHandler(&configuration, &bus.frames, &bus.mutex,
                                                 &bus.newFrameCount, &bus.checkerCondition,
                                                 &bus.dataCondition) {}
  int descriptor() const { return fd; }
  std::thread& readerThread() { return streamingThread; }
  // After the test closed the descriptor itself.
  void forgetDescriptor() { fd = -1; }
};

// A serial handler built from a configuration that names a simulated sensor.
class BinaryHandlerFixture {
 public:
  explicit BinaryHandlerFixture(NewerConfig values = NewerConfig(), bool withSensor = true) {
    if (withSensor) {
      sensor = std::make_unique<newer_sensor::PtyNewerSensor>();
      values.comPort = sensor->slavePath();
    }
    const std::string path = directory.file("config.json");
    writeConfigFile(path, values);
    testing::internal::CaptureStdout();
    configuration = std::make_unique<tarvo::DriverConfiguration>(path);
    handler = std::make_unique<TestableBinaryHandler>(*configuration, bus);
    testing::internal::GetCapturedStdout();
  }
  ~BinaryHandlerFixture() {
    testing::internal::CaptureStdout();
    handler->stopStreaming();
    handler->closeCommunication();
    handler.reset();
    testing::internal::GetCapturedStdout();
  }

  // Opens the port, hiding the log lines.
  bool open() {
    testing::internal::CaptureStdout();
    const bool opened = handler->openCommunication();
    testing::internal::GetCapturedStdout();
    return opened;
  }

  ScratchDirectory directory;
  std::unique_ptr<newer_sensor::PtyNewerSensor> sensor;
  std::unique_ptr<tarvo::DriverConfiguration> configuration;
  BusStorage bus;
  std::unique_ptr<TestableBinaryHandler> handler;
};

}  // namespace protocol_test
