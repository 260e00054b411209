#pragma once

// A bare Bus whose handler streams as in an active driver, for tests that
// take the Bus apart while frames come in.

#include <chrono>
#include <thread>

#include "core/bus.hpp"

namespace tarvo::test {

// Opens the handler, puts it through CONFIG, its configuration and RUN,
// starts streaming and the Bus's checking thread, as the driver's
// construction, configure and activate do. False at the first step refused.
inline bool startStreamingOnBus(Bus& bus) {
  BaseCommunicationInterfaceHandler& handler = bus.getHandler();
  if (!handler.openCommunication() || !handler.transitionToConfigState() ||
      !handler.configureSensorOperation() || !handler.transitionToRunState()) {
    return false;
  }
  handler.startStreaming();
  return bus.startCheckingThread();
}

// Waits, at most `limit`, until the Bus holds a frame; on a polling interface
// every question requests one.
inline bool waitForQueuedFrame(Bus& bus,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bus.hasNewData()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvo::test
