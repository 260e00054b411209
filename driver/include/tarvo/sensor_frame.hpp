#pragma once

#include <cstdint>

namespace tarvo {

// Forces (fx, fy, fz) and torques (tx, ty, tz) in the sensor's own units.
struct Wrench {
  float fx = 0.0f;
  float fy = 0.0f;
  float fz = 0.0f;
  float tx = 0.0f;
  float ty = 0.0f;
  float tz = 0.0f;
};

struct Vector3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// One sample; every field zero is the "no frame" value.
struct SensorFrame {
  std::uint16_t status = 0;
  Wrench wrench;
  std::uint32_t timestamp = 0;
  float temperature = 0.0f;
  Vector3 acceleration;
  Vector3 angularRate;
};

}  // namespace tarvo
