/*
 * Holds the operation parameters of each sensor generation behind one polymorphic interface: a
 * caller asks a BaseSensorOperationParams for a value and gets it from the generation class that
 * stores it, or an exception from the base when that generation has no such parameter. The wrench
 * offset is the one parameter that both generations shown here provide.
 */
#pragma once

#include <cstdint>

#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// As with the communication parameters, getters a generation lacks throw.
class BaseSensorOperationParams {
 public:
  virtual ~BaseSensorOperationParams() = default;
  virtual std::uint16_t getSincLength() const;
  virtual std::uint8_t getAppMode() const;
  virtual std::uint8_t getAppSubmode() const;
  // Pure virtual: with no throwing default, every concrete generation class must return an offset.
  virtual Wrench getWrenchOffset() const = 0;
  virtual Wrench getTemperatureCoefficients() const;
};

// First sensor generation.
class Gen0SensorOperationParams : public BaseSensorOperationParams {
 public:
  std::uint16_t getSincLength() const override { return sincLength; }
  Wrench getWrenchOffset() const override { return wrenchOffset; }

  std::uint16_t sincLength = 0;
  Wrench wrenchOffset;
};

// Newer sensor generation.
class GenASensorOperationParams : public BaseSensorOperationParams {
 public:
  std::uint8_t getAppMode() const override { return appMode; }
  std::uint8_t getAppSubmode() const override { return appSubmode; }
  Wrench getWrenchOffset() const override { return wrenchOffset; }
  Wrench getTemperatureCoefficients() const override { return temperatureCoefficients; }

  std::uint8_t appMode = 0;
  std::uint8_t appSubmode = 0;
  Wrench wrenchOffset;
  Wrench temperatureCoefficients;
};

}  // namespace tarvo
