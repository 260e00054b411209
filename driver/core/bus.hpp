#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base_communication_interface_handler.hpp"
#include "core/driver_configuration.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// Builds a handler from the configuration and the Bus's queue, mutex, counter
// and condition variables; the same arguments the handler constructors take.
using HandlerMaker = std::function<std::unique_ptr<BaseCommunicationInterfaceHandler>(
    const DriverConfiguration* configuration, FrameQueue* frames, std::mutex* frameMutex,
    std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
    std::condition_variable* dataCondition)>;

// The frame queue between a handler's producer threads and the driver, with
// the data-rate checking thread that declares a stopped stream.
class Bus {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the handler the configuration names; throws what the factory throws.
  explicit Bus(const DriverConfiguration& configuration);
  // Builds the handler with `maker` instead of the factory: a simulated
  // sensor's or a benchmark's handler (DriverAssembly).
  Bus(const DriverConfiguration& configuration, const HandlerMaker& maker);
  ~Bus();

  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool startCheckingThread();
  bool stopCheckingThread();
  bool hasNewData();
  void waitForData();
  SensorFrame readNextFrame();
  SensorFrame readNewestFrame();

  BaseCommunicationInterfaceHandler& getHandler() const { return *handler; }
  bool isDataUpdating() const { return dataUpdating.load(); }
  float getDataRate() const { return dataRate.load(); }
  std::int64_t getWindowMs() const { return windowMs; }
  std::int64_t getCheckIntervalMs() const { return checkIntervalMs; }

 private:
  void checkDataRate();
  std::unique_ptr<BaseCommunicationInterfaceHandler> createCommunicationInterfaceHandler(
      const DriverConfiguration& configuration);

  std::unique_ptr<BaseCommunicationInterfaceHandler> handler;
  FrameQueue frames;
  std::mutex mutex;
  std::condition_variable dataCondition;
  std::uint32_t newFrameCount = 0;
  std::condition_variable checkerCondition;
  std::thread checkingThread;
  bool running = false;
  std::atomic<bool> dataUpdating{true};
  std::atomic<float> dataRate{0.0f};
  CommunicationInterface communicationInterface;
  std::deque<Clock::time_point> frameTimestamps;
  std::int64_t windowMs = 0;
  Clock::time_point lastCheck{};
  std::int64_t checkIntervalMs = 0;
};

}  // namespace tarvo
