/*
 * Maps a configuration's interface name to its enum value by an exact, case-sensitive scan of a
 * fixed name table, and builds the exception reported for any name the table does not hold.
 */
#include "core/communication_interface.hpp"

namespace tarvo {

namespace {

struct NamedInterface {
  const char* name;
  CommunicationInterface value;
};

constexpr NamedInterface INTERFACE_NAMES[] = {
    {"Tarvo_Binary", CommunicationInterface::TarvoBinary},
    {"Tarvo_Binary_gen0", CommunicationInterface::TarvoBinaryGen0},
    {"Tarvo_Socket", CommunicationInterface::TarvoSocket},
    {"CANopen_over_EtherCAT", CommunicationInterface::CanOpenOverEtherCat},
    {"CANopen_over_EtherCAT_gen0", CommunicationInterface::CanOpenOverEtherCatGen0},
};

}  // namespace

CommunicationInterface parseCommunicationInterface(const std::string& name) {
  for (const NamedInterface& entry : INTERFACE_NAMES) {
    if (name == entry.name) {
      return entry.value;
    }
  }
  // A name matching no entry, the empty string included, throws; there is no default interface.
  throw unsupportedCommunicationInterface(name);
}

std::invalid_argument unsupportedCommunicationInterface(const std::string& name) {
  return std::invalid_argument("Unsupported communication interface: " + name);
}

}  // namespace tarvo
