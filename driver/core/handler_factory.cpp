#include <memory>
#include <stdexcept>

#include "core/bus.hpp"
#include "core/log.hpp"
#include "ethercat/coe_communication_interface_handler.hpp"
#include "ethercat/coe_gen0_communication_interface_handler.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"
#include "protocol/tarvo_binary_gen0_communication_interface_handler.hpp"
#include "protocol/tarvo_socket_communication_interface_handler.hpp"

// Each handler's layer includes its header here and adds its line below.

namespace tarvo {

std::unique_ptr<BaseCommunicationInterfaceHandler> Bus::createCommunicationInterfaceHandler(
    const DriverConfiguration& configuration) {
  const std::string& name = configuration.communicationInterfaceName;
  // One line per handler, exact (case-sensitive) name:
  //   if (name == "...") return std::make_unique<...>(&configuration, &frames, &mutex,
  //                                                   &newFrameCount, &checkerCondition,
  //                                                   &dataCondition);
  if (name == "CANopen_over_EtherCAT") return std::make_unique<CoeCommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition, std::make_unique<EtherCatMaster>());
  if (name == "CANopen_over_EtherCAT_gen0") return std::make_unique<CoeGen0CommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition, std::make_unique<EtherCatMaster>());
  if (name == "Tarvo_Binary") return std::make_unique<TarvoBinaryCommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);
  if (name == "Tarvo_Binary_gen0") return std::make_unique<TarvoBinaryGen0CommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);
  if (name == "Tarvo_Socket") return std::make_unique<TarvoSocketCommunicationInterfaceHandler>(&configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);

  logError(
      "Communication interface name was parsed without errors from the driver configuration "
      "file, however the communication interface handler implementation is not there yet.");
  throw std::invalid_argument("Unsupported communication interface: " + name);
}

}  // namespace tarvo
