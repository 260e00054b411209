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
  // The sensor's status word. On "CANopen_over_EtherCAT_gen0" only its
  // 'invalid' bit is set; the other bits are 0.
  std::uint16_t status = 0;
  // Minus the tare offset when read through the driver.
  Wrench wrench;
  // When the sample was taken, unsigned 32 bits, wrapping around:
  // - serial and network interfaces: the sensor's own clock, in
  //   microseconds (it wraps after about 71.6 minutes);
  // - "CANopen_over_EtherCAT": the sensor's own timestamp, passed on as its
  //   process data carries it;
  // - "CANopen_over_EtherCAT_gen0": microseconds of the host's steady clock
  //   since streaming started, so it begins near 0 again at every
  //   activation and tare.
  std::uint32_t timestamp = 0;
  float temperature = 0.0f;
  // Zero when the sensor measures forces and torques only (app mode 0 or 1,
  // and "Tarvo_Binary_gen0").
  Vector3 acceleration;
  Vector3 angularRate;
};

}  // namespace tarvo
