/*
 * Chooses the handler class for the parsed configuration's interface and builds it wired to the
 * Bus's own shared state: the frame queue, its mutex, the new-frame counter and the two condition
 * variables. These are passed as pointers, so the handler and the Bus work on the same objects.
 * Each EtherCAT handler also gets a new master of its own.
 */
#include <memory>
#include <stdexcept>

#include "core/bus.hpp"
#include "core/log.hpp"
#include "ethercat/coe_communication_interface_handler.hpp"
#include "ethercat/coe_gen0_communication_interface_handler.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"
#include "protocol/tarvo_binary_gen0_communication_interface_handler.hpp"
#include "protocol/tarvo_socket_communication_interface_handler.hpp"

namespace tarvo {

std::unique_ptr<BaseCommunicationInterfaceHandler> Bus::createCommunicationInterfaceHandler(
    const DriverConfiguration& configuration) {
  switch (configuration.communicationInterface) {
    case CommunicationInterface::CanOpenOverEtherCat:
      // The master is created here, and its ownership passes to the handler through the
      // unique_ptr.
      return std::make_unique<CoeCommunicationInterfaceHandler>(
          &configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition,
          std::make_unique<EtherCatMaster>());
    case CommunicationInterface::CanOpenOverEtherCatGen0:
      return std::make_unique<CoeGen0CommunicationInterfaceHandler>(
          &configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition,
          std::make_unique<EtherCatMaster>());
    case CommunicationInterface::TarvoBinary:
      return std::make_unique<TarvoBinaryCommunicationInterfaceHandler>(
          &configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);
    case CommunicationInterface::TarvoBinaryGen0:
      return std::make_unique<TarvoBinaryGen0CommunicationInterfaceHandler>(
          &configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);
    case CommunicationInterface::TarvoSocket:
      return std::make_unique<TarvoSocketCommunicationInterfaceHandler>(
          &configuration, &frames, &mutex, &newFrameCount, &checkerCondition, &dataCondition);
  }
  // An interface value with no case above: one added without its handler.
  logError(
      "Communication interface name was parsed without errors from the driver configuration "
      "file, however the communication interface handler implementation is not there yet.");
  // Throws the same std::invalid_argument that parsing an unknown name throws, naming the
  // configured interface.
  throw unsupportedCommunicationInterface(configuration.communicationInterfaceName);
}

}  // namespace tarvo
