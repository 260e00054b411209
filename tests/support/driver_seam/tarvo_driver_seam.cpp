#include "tarvo_driver_seam.hpp"

namespace tarvo {

namespace {

// Set only for the length of one create() on its own thread, so drivers built
// on other threads, or through the path constructor alone, get the factory's
// handler.
thread_local const HandlerMaker* activeMaker = nullptr;

class ActiveMakerScope {
 public:
  explicit ActiveMakerScope(const HandlerMaker* maker) { activeMaker = maker; }
  ~ActiveMakerScope() { activeMaker = nullptr; }
  ActiveMakerScope(const ActiveMakerScope&) = delete;
  ActiveMakerScope& operator=(const ActiveMakerScope&) = delete;
};

}  // namespace

std::unique_ptr<TarvoDriver> TarvoDriverSeam::create(const std::string& configurationPath,
                                                     const HandlerMaker& maker) {
  ActiveMakerScope scope(maker ? &maker : nullptr);
  return std::make_unique<TarvoDriver>(configurationPath);
}

const HandlerMaker* TarvoDriverSeam::currentMaker() { return activeMaker; }

}  // namespace tarvo
