#include <memory>
#include <stdexcept>

#include "core/bus.hpp"
#include "core/log.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"

// Each handler's layer includes its header here and adds its line below.

namespace tarvo {

std::unique_ptr<BaseCommunicationInterfaceHandler> Bus::createCommunicationInterfaceHandler(
    const DriverConfiguration& configuration) {
  const std::string& name = configuration.communicationInterfaceName;
  // One line per handler, exact (case-sensitive) name:
  //   if (name == "...") return std::make_unique<...>(&configuration, &frames, &mutex,
  //                                                   &newFrameCount, &checkerCondition,
  //                                                   &dataCondition);
  if (name == "Tarvo_Binary") return std::make_unique<TarvoBinaryCommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);

  logError(
      "Communication interface name was parsed without errors from the driver configuration "
      "file, however the communication interface handler implementation is not there yet.");
  throw std::invalid_argument("Unsupported communication interface: " + name);
}

}  // namespace tarvo
