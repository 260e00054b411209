/*
 * Gives the base class's optional getters a body that throws std::runtime_error naming the
 * parameter, so asking a generation for a parameter it does not have fails loudly instead of
 * returning a default; each generation class overrides only the getters it stores.
 */
#include "core/sensor_operation_params.hpp"

#include <stdexcept>

namespace tarvo {

std::uint16_t BaseSensorOperationParams::getSincLength() const {
  throw std::runtime_error(
      "sinc_length is not a sensor operation parameter for this FT Sensor generation");
}

std::uint8_t BaseSensorOperationParams::getAppMode() const {
  throw std::runtime_error(
      "app_mode is not a sensor operation parameter for this FT Sensor generation");
}

std::uint8_t BaseSensorOperationParams::getAppSubmode() const {
  throw std::runtime_error(
      "app_submode is not a sensor operation parameter for this FT Sensor generation");
}

Wrench BaseSensorOperationParams::getTemperatureCoefficients() const {
  throw std::runtime_error(
      "temperature_coefficients is not a sensor operation parameter for this FT Sensor "
      "generation");
}

}  // namespace tarvo
