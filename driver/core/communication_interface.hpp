#pragma once

#include <stdexcept>
#include <string>

namespace tarvo {

// The communication interface a driver-configuration file names, parsed once
// from its "communication_interface_name"; everything that branches on the
// interface asks this value. The name itself stays for messages and files.
enum class CommunicationInterface {
  TarvoBinary,              // "Tarvo_Binary"
  TarvoBinaryGen0,          // "Tarvo_Binary_gen0"
  TarvoSocket,              // "Tarvo_Socket"
  CanOpenOverEtherCat,      // "CANopen_over_EtherCAT"
  CanOpenOverEtherCatGen0,  // "CANopen_over_EtherCAT_gen0"
};

// std::invalid_argument "Unsupported communication interface: " + name.
inline std::invalid_argument unsupportedCommunicationInterface(const std::string& name) {
  return std::invalid_argument("Unsupported communication interface: " + name);
}

// The interface `name` names, compared exactly (case included). Any other
// name throws unsupportedCommunicationInterface(name). Header-only, so that
// the services' own pieces can ask it without linking the driver.
inline CommunicationInterface parseCommunicationInterface(const std::string& name) {
  struct NamedInterface {
    const char* name;
    CommunicationInterface value;
  };
  static constexpr NamedInterface INTERFACE_NAMES[] = {
      {"Tarvo_Binary", CommunicationInterface::TarvoBinary},
      {"Tarvo_Binary_gen0", CommunicationInterface::TarvoBinaryGen0},
      {"Tarvo_Socket", CommunicationInterface::TarvoSocket},
      {"CANopen_over_EtherCAT", CommunicationInterface::CanOpenOverEtherCat},
      {"CANopen_over_EtherCAT_gen0", CommunicationInterface::CanOpenOverEtherCatGen0},
  };
  for (const NamedInterface& entry : INTERFACE_NAMES) {
    if (name == entry.name) {
      return entry.value;
    }
  }
  throw unsupportedCommunicationInterface(name);
}

// The TCP port a network sensor ("Tarvo_Socket") takes its register commands on.
constexpr const char* kSocketCommandPort = "23";

// Its sensor sits on a serial port, the configuration's "com_port": the two
// "Tarvo_Binary" interfaces. The others reach theirs over the network.
constexpr bool usesSerialPort(CommunicationInterface communicationInterface) {
  return communicationInterface == CommunicationInterface::TarvoBinary ||
         communicationInterface == CommunicationInterface::TarvoBinaryGen0;
}

// Its handler makes a frame only when asked (pollData): the EtherCAT interfaces.
constexpr bool isPolling(CommunicationInterface communicationInterface) {
  return communicationInterface == CommunicationInterface::CanOpenOverEtherCat ||
         communicationInterface == CommunicationInterface::CanOpenOverEtherCatGen0;
}

// A first-generation sensor: a sinc length instead of an app mode.
constexpr bool isFirstGeneration(CommunicationInterface communicationInterface) {
  return communicationInterface == CommunicationInterface::TarvoBinaryGen0 ||
         communicationInterface == CommunicationInterface::CanOpenOverEtherCatGen0;
}

// The software tare leaves the sensor streaming in RUN instead of returning
// it to CONFIG: the first generation needs no CONFIG state between the tare
// and the activation.
constexpr bool staysInRunAfterTare(CommunicationInterface communicationInterface) {
  return isFirstGeneration(communicationInterface);
}

}  // namespace tarvo
