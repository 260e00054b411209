#pragma once

// Shared pieces of the EtherCAT tests: a handler wired to a Bus-like set of
// queue, mutex and conditions, besides the configuration files and captured
// log lines of ethercat_test_log.hpp.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/driver_configuration.hpp"
#include "ethercat/coe_communication_interface_handler.hpp"
#include "ethercat/coe_gen0_communication_interface_handler.hpp"
#include "ethercat/ether_cat_master.hpp"
#include "ethercat_test_log.hpp"
#include "simulated_ether_cat_sensor.hpp"

namespace ethercat_test {

// What a Bus lends a handler, owned here so one handler can be tested alone.
template <typename Handler>
struct HandlerRig {
  explicit HandlerRig(const std::string& configPath) : configuration(configPath) {
    handler = std::make_unique<Handler>(&configuration, &frames, &mutex, &newFrameCount,
                                        &checkerCondition, &dataCondition,
                                        std::make_unique<tarvo::EtherCatMaster>());
  }
  ~HandlerRig() { handler.reset(); }

  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::uint32_t counted() {
    std::lock_guard<std::mutex> lock(mutex);
    return newFrameCount;
  }
  // Waits (bounded) until `done` holds under the mutex.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (done()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(mutex);
    return done();
  }

  tarvo::DriverConfiguration configuration;
  tarvo::FrameQueue frames;
  std::mutex mutex;
  std::uint32_t newFrameCount = 0;
  std::condition_variable checkerCondition;
  std::condition_variable dataCondition;
  std::unique_ptr<Handler> handler;
};

// The wrench base, base + 1, ... base + 5 at 25 degrees, 1 g on z.
inline ethercat_slave::Sample constantSample(float base) {
  ethercat_slave::Sample sample;
  for (int i = 0; i < 6; ++i) sample.wrench[i] = base + static_cast<float>(i);
  sample.temperature = 25.0f;
  sample.acceleration[2] = 1.0f;
  return sample;
}

}  // namespace ethercat_test
