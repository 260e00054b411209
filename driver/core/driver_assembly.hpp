#pragma once

#include <memory>
#include <string>

#include "core/bus.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace tarvo {

// Drivers whose Bus builds the handler with a maker instead of the factory:
// the driver's whole lifecycle around a handler of the caller's own (a
// simulated sensor, a benchmark's producer). Library-internal, not installed;
// users construct TarvoDriver from a path.
class DriverAssembly {
 public:
  // As TarvoDriver(configurationPath), with the Bus built as
  // Bus(configuration, maker); an empty maker leaves the choice to the
  // factory. Throws what that constructor throws, and std::invalid_argument
  // "The handler maker built no handler" when `maker` returns none.
  static std::unique_ptr<TarvoDriver> aroundHandler(const std::string& configurationPath,
                                                    const HandlerMaker& maker);
};

}  // namespace tarvo
