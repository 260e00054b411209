#pragma once

#include <memory>
#include <string>

#include "core/bus.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace tarvo {

// Drivers around a handler of the caller's making (a test double, a
// benchmark's handler) in place of the one the factory would build. Only the
// tests' copy of the driver has it: its handler factory asks currentMaker()
// first. The shipped library's users construct TarvoDriver from a path only.
class TarvoDriverSeam {
 public:
  // As TarvoDriver(configurationPath), with the handler built by `maker`;
  // an empty maker leaves the choice to the factory. Throws what that
  // constructor throws, and std::invalid_argument "The handler maker built
  // no handler" when `maker` returns none.
  static std::unique_ptr<TarvoDriver> create(const std::string& configurationPath,
                                             const HandlerMaker& maker);

  // The maker of the create() call running on this thread; none outside
  // such a call or for an empty maker.
  static const HandlerMaker* currentMaker();
};

}  // namespace tarvo
