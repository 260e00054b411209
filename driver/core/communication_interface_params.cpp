/*
 * Gives the base parameter class a throwing default for each getter, so a subclass overrides only
 * the getters for the parameters its interface has, and any other call fails with a message naming
 * that key.
 */
#include "core/communication_interface_params.hpp"

#include <stdexcept>

namespace tarvo {

std::string BaseCommunicationInterfaceParams::getComPort() const {
  throw std::runtime_error("com_port is not a communication parameter for this protocol");
}

std::int32_t BaseCommunicationInterfaceParams::getBaudrate() const {
  throw std::runtime_error("baudrate is not a communication parameter for this protocol");
}

std::string BaseCommunicationInterfaceParams::getSensorIpAddress() const {
  throw std::runtime_error("sensor_ip_address is not a communication parameter for this protocol");
}

std::string BaseCommunicationInterfaceParams::getNetworkInterface() const {
  throw std::runtime_error("network_interface is not a communication parameter for this protocol");
}

}  // namespace tarvo
