#pragma once

// The scene a program that links the driver makes: it starts a child while
// its driver holds the port or session, shuts the driver down and destroys
// it, and opens a second driver on the same configuration while the child
// still runs. The driver's log is captured (by the test's own `Capture`,
// which the scene takes once at its end) and returned, so that a failure
// prints it.

#include <exception>
#include <memory>
#include <set>
#include <string>

#include "child_process.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace child_process {

struct DriverBesideChild {
  std::string failure;             // the first step that did not work, or empty
  std::set<std::string> shared;    // the first driver's descriptors the child holds
  bool secondOpened = false;       // the second driver configured and activated
  bool childRanThroughout = false;  // the child was still running then
  std::string log;
};

template <class Capture>
DriverBesideChild runDriverBesideChild(const std::string& configPath) {
  DriverBesideChild outcome;
  Capture capture;
  try {
    const auto before = ownDescriptorTargets();
    auto first = std::make_unique<tarvo::TarvoDriver>(configPath);
    if (!first->configure() || !first->activate()) {
      outcome.failure = "the first driver did not start";
    } else {
      const auto driverDescriptors = openedSince(before, ownDescriptorTargets());
      SleepingChild child;
      if (driverDescriptors.empty()) {
        outcome.failure = "the first driver opened no descriptor";
      } else if (!child.started()) {
        outcome.failure = "no child: posix_spawnp error " + std::to_string(child.spawnError());
      } else {
        outcome.shared = sharedWith(child.pid(), driverDescriptors);
        first->shutdown();
        first.reset();
        try {
          tarvo::TarvoDriver second(configPath);
          outcome.secondOpened = second.configure() && second.activate();
          outcome.childRanThroughout = child.running();
          second.shutdown();
        } catch (const std::exception& error) {
          outcome.failure = std::string("the second driver: ") + error.what();
        }
      }
    }
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  }
  outcome.log = capture.take();
  return outcome;
}

}  // namespace child_process
