/*
 * Turns each driver state into its upper-case enumerator name, for log lines and messages.
 */
#include "tarvo/driver_state.hpp"

namespace tarvo {

std::string driverStateName(DriverState state) {
  switch (state) {
    case DriverState::INITIAL: return "INITIAL";
    case DriverState::UNCONFIGURED: return "UNCONFIGURED";
    case DriverState::INACTIVE: return "INACTIVE";
    case DriverState::ACTIVE: return "ACTIVE";
    case DriverState::FINALIZED: return "FINALIZED";
    case DriverState::TERMINAL: return "TERMINAL";
    case DriverState::CONFIGURING: return "CONFIGURING";
    case DriverState::CLEANING_UP: return "CLEANING_UP";
    case DriverState::SHUTTING_DOWN: return "SHUTTING_DOWN";
    case DriverState::ACTIVATING: return "ACTIVATING";
    case DriverState::DEACTIVATING: return "DEACTIVATING";
    case DriverState::ERROR_PROCESSING: return "ERROR_PROCESSING";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which then
  // gives the empty string.
  return std::string();
}

}  // namespace tarvo
