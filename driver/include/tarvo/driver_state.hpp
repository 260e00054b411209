#pragma once

#include <string>

namespace tarvo {

enum class DriverState : int {
  INITIAL = 0,
  UNCONFIGURED = 1,
  INACTIVE = 2,
  ACTIVE = 3,
  FINALIZED = 4,
  TERMINAL = 5,
  CONFIGURING = 6,
  CLEANING_UP = 7,
  SHUTTING_DOWN = 8,
  ACTIVATING = 9,
  DEACTIVATING = 10,
  ERROR_PROCESSING = 11,
};

// "UNCONFIGURED", "ACTIVE", ...; an empty text for a value outside the enumeration.
std::string driverStateName(DriverState state);

}  // namespace tarvo
