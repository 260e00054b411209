#pragma once

// A handler double for driving the Bus and TarvoDriver without a sensor: it
// records every call, answers as its script says, and publishes frames from
// its own thread under the Bus's publishing contract.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base_communication_interface_handler.hpp"
#include "core/bus.hpp"

namespace tarvo::test {

// Shared between the test and its handler; outlives the handler so the test can
// read the record after the driver is gone.
struct HandlerScript {
  // Answers per operation name, consumed one per call; an empty list answers true.
  std::map<std::string, std::deque<bool>> answers;
  std::string productName = "FT-SIM";
  std::string serialNumber = "SN-0001";
  std::string firmwareVersion = "2.4.1";
  // Set by configureSensorOperation. The Bus's window is 100 periods: 1 s here,
  // so a producer stalled by a loaded machine does not count as stopped.
  std::int64_t samplePeriodUs = 10000;
  std::uint16_t udpBroadcastPort = 0;
  std::string udpBroadcastAddress;
  // Producer thread: one frame per period while streaming and not silent.
  std::chrono::microseconds publishPeriod{1000};
  std::atomic<bool> silent{false};
  // Polling interfaces: each pollData publishes one frame from the calling thread.
  bool publishOnPoll = false;
  // Called by every pollData, before publishOnPoll's frame; may publish.
  std::function<void()> onPoll;
  // The n-th published frame (n from 0); default: a frame with timestamp n.
  std::function<SensorFrame(std::uint32_t)> makeFrame;

  // Silences the producer thread and returns once a frame it was publishing
  // is in the queue: from then on only the test publishes.
  void silence() {
    std::lock_guard<std::mutex> lock(publishGate);
    silent = true;
  }

  void answer(const std::string& operation, std::deque<bool> results) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[operation] = std::move(results);
  }

  bool call(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(operation);
    auto& queue = answers[operation];
    if (queue.empty()) {
      return true;
    }
    const bool result = queue.front();
    queue.pop_front();
    return result;
  }

  void record(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(operation);
  }

  // The calls in order; pollData, asked on every raw read, only when `withPolls`.
  std::vector<std::string> recordedCalls(bool withPolls = false) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    for (const auto& c : calls) {
      if (withPolls || c != "pollData") {
        result.push_back(c);
      }
    }
    return result;
  }

  std::size_t count(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) {
      n += c == operation ? 1 : 0;
    }
    return n;
  }

  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
  }

  mutable std::mutex mutex;
  std::vector<std::string> calls;
  // Held by the producer thread around each frame it publishes.
  std::mutex publishGate;
};

class ScriptedHandler : public BaseCommunicationInterfaceHandler {
 public:
  ScriptedHandler(std::shared_ptr<HandlerScript> script, const DriverConfiguration* configuration,
                  FrameQueue* frames, std::mutex* frameMutex,
                  std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
                  std::condition_variable* dataCondition)
      : BaseCommunicationInterfaceHandler(configuration, frames, frameMutex, newFrameCount,
                                          checkerCondition, dataCondition),
        script(std::move(script)) {}

  ~ScriptedHandler() override {
    stopProducer();
    script->record("destroyed");
  }

  bool openCommunication() override { return script->call("openCommunication"); }
  bool closeCommunication() override { return script->call("closeCommunication"); }
  bool transitionToRunState() override { return script->call("transitionToRunState"); }
  bool transitionToConfigState() override { return script->call("transitionToConfigState"); }
  bool configureSensorOperation() override {
    const bool ok = script->call("configureSensorOperation");
    if (ok) {
      samplePeriodUs = script->samplePeriodUs;
    }
    return ok;
  }
  bool readProductName(std::string& productName) override {
    productName = script->productName;
    return script->call("readProductName");
  }
  bool readSerialNumber(std::string& serialNumber) override {
    serialNumber = script->serialNumber;
    return script->call("readSerialNumber");
  }
  bool readFirmwareVersion(std::string& firmwareVersion) override {
    firmwareVersion = script->firmwareVersion;
    return script->call("readFirmwareVersion");
  }
  void startStreaming() override {
    script->record("startStreaming");
    if (producer.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(producerMutex);
      stopRequested = false;
    }
    streaming = true;
    const std::uint32_t before = published.load();
    producer = std::thread([this] { produce(); });
    // Like a sensor that is streaming once the call returns: wait for the first frame.
    std::unique_lock<std::mutex> lock(producerMutex);
    producerCondition.wait(lock, [&] { return script->silent.load() || published.load() != before; });
  }
  void stopStreaming() override {
    script->record("stopStreaming");
    stopProducer();
  }
  bool tare() override {
    script->record("tare");
    return BaseCommunicationInterfaceHandler::tare();
  }
  void pollData() override {
    script->record("pollData");
    if (script->onPoll) {
      script->onPoll();
    }
    if (script->publishOnPoll) {
      publish(nextFrame());
    }
  }
  std::uint16_t getUdpBroadcastPort() override { return script->udpBroadcastPort; }
  std::string getUdpBroadcastAddress() override { return script->udpBroadcastAddress; }

  // Publishes one frame under the Bus's contract (any thread may call it).
  void publish(const SensorFrame& frame) { publishFrame(frame); }

  // What the Bus holds now, copied under its mutex.
  FrameQueue queuedFrames() const {
    std::lock_guard<std::mutex> lock(*frameMutex);
    return *frames;
  }
  // Frames published so far by the producer thread and pollData.
  std::uint32_t publishedFrames() const { return published.load(); }

  void setSoftwareWrenchOffset(const Wrench& offset) { softwareWrenchOffset = offset; }
  void setSamplePeriodUs(std::int64_t period) { samplePeriodUs = period; }

 private:
  SensorFrame nextFrame() {
    const std::uint32_t n = published++;
    if (script->makeFrame) {
      return script->makeFrame(n);
    }
    SensorFrame frame;
    frame.timestamp = n;
    return frame;
  }

  void produce() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(producerMutex);
    while (!stopRequested) {
      lock.unlock();
      publishUnlessSilent();
      lock.lock();
      producerCondition.notify_all();
      next += script->publishPeriod;
      producerCondition.wait_until(lock, next, [this] { return stopRequested; });
    }
  }

  void publishUnlessSilent() {
    std::lock_guard<std::mutex> gate(script->publishGate);
    if (!script->silent.load()) {
      publish(nextFrame());
    }
  }

  void stopProducer() {
    streaming = false;
    {
      std::lock_guard<std::mutex> lock(producerMutex);
      stopRequested = true;
    }
    producerCondition.notify_all();
    if (producer.joinable()) {
      producer.join();
    }
  }

  std::shared_ptr<HandlerScript> script;
  std::atomic<std::uint32_t> published{0};
  std::mutex producerMutex;
  std::condition_variable producerCondition;
  bool stopRequested = false;
  std::thread producer;
};

// A maker for TarvoDriver and Bus that builds a ScriptedHandler on `script`;
// `built`, when given, receives the handler (owned by the Bus).
inline HandlerMaker scriptedMaker(std::shared_ptr<HandlerScript> script,
                                  ScriptedHandler** built = nullptr) {
  return [script, built](const DriverConfiguration* configuration,
                         FrameQueue* frames, std::mutex* frameMutex,
                         std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
                         std::condition_variable* dataCondition)
             -> std::unique_ptr<BaseCommunicationInterfaceHandler> {
    auto handler = std::make_unique<ScriptedHandler>(script, configuration, frames, frameMutex,
                                                     newFrameCount, checkerCondition,
                                                     dataCondition);
    if (built) {
      *built = handler.get();
    }
    return handler;
  };
}

}  // namespace tarvo::test
