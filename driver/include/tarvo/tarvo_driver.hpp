#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tarvo/driver_state.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo {

class BaseCommunicationInterfaceHandler;
struct DriverConfiguration;

// Builds a handler from the configuration and the Bus's queue, mutex, counter
// and condition variables; the same arguments the handler constructors take.
using HandlerMaker = std::function<std::unique_ptr<BaseCommunicationInterfaceHandler>(
    const DriverConfiguration* configuration, std::deque<SensorFrame>* frames,
    std::mutex* frameMutex, std::uint32_t* newFrameCount,
    std::condition_variable* checkerCondition, std::condition_variable* dataCondition)>;

// Runs one force-torque sensor through its lifecycle. Not safe for concurrent
// use: one thread makes every call.
class TarvoDriver {
 public:
  TarvoDriver();
  explicit TarvoDriver(const std::string& configurationPath);
  // Builds the handler with `maker` instead of the factory (test doubles).
  TarvoDriver(const std::string& configurationPath, HandlerMaker maker);
  ~TarvoDriver();

  TarvoDriver(const TarvoDriver&) = delete;
  TarvoDriver& operator=(const TarvoDriver&) = delete;

  bool configure();
  bool tare();
  bool activate();
  SensorFrame readFrameFromStream();
  SensorFrame readFrameFromBuffer();
  bool deactivate();
  bool cleanup();
  bool shutdown();

  DriverState getState() const;
  std::int64_t getSamplePeriod() const;

  static std::string getVersion();
  static int getVersionMajor();
  static int getVersionMinor();
  static int getVersionPatch();

  class Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvo
