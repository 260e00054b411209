#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tarvo {

struct RegisterDescription {
  int id;
  int subId;
  std::string description;
};

// Registers of the newer sensor protocol, in the order the sensor documents them.
inline const RegisterDescription REQUESTED_STATE{1, 2,
                                                 "Requested state (0= Init, 1=Config, 2=Run)"};
inline const RegisterDescription WRENCH_OFFSET_FX{2, 1, "Wrench offset"};
inline const RegisterDescription WRENCH_OFFSET_FY{2, 2, "Wrench offset"};
inline const RegisterDescription WRENCH_OFFSET_FZ{2, 3, "Wrench offset"};
inline const RegisterDescription WRENCH_OFFSET_TX{2, 4, "Wrench offset"};
inline const RegisterDescription WRENCH_OFFSET_TY{2, 5, "Wrench offset"};
inline const RegisterDescription WRENCH_OFFSET_TZ{2, 6, "Wrench offset"};
inline const RegisterDescription APP_MODE{3, 1, "Application mode"};
inline const RegisterDescription APP_SUBMODE{4, 1, "Application submode"};
inline const RegisterDescription UPDATE_RATE{4, 2, "Update rate"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_FX{5, 1, "Temperature coefficient"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_FY{5, 2, "Temperature coefficient"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_FZ{5, 3, "Temperature coefficient"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_TX{5, 4, "Temperature coefficient"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_TY{5, 5, "Temperature coefficient"};
inline const RegisterDescription TEMPERATURE_COEFFICIENT_TZ{5, 6, "Temperature coefficient"};
inline const RegisterDescription THROTTLED_OUTPUT_RATE{6, 1, "Throttled output rate"};
inline const RegisterDescription ACTION_REQUEST{7, 1, "Action request"};
inline const RegisterDescription ACTION_ERROR_CODE{8, 1, "Action error code"};
inline const RegisterDescription SINGLE_READ_WRENCH_FX{9, 1, "Single read wrench"};
inline const RegisterDescription SINGLE_READ_WRENCH_FY{9, 2, "Single read wrench"};
inline const RegisterDescription SINGLE_READ_WRENCH_FZ{9, 3, "Single read wrench"};
inline const RegisterDescription SINGLE_READ_WRENCH_TX{9, 4, "Single read wrench"};
inline const RegisterDescription SINGLE_READ_WRENCH_TY{9, 5, "Single read wrench"};
inline const RegisterDescription SINGLE_READ_WRENCH_TZ{9, 6, "Single read wrench"};
inline const RegisterDescription BAUD_RATE{14, 1, "Baud rate"};
inline const RegisterDescription UDP_BROADCAST_IP_PART1{30, 1, "UDP broadcast IP address (part 1)"};
inline const RegisterDescription UDP_BROADCAST_IP_PART2{30, 2, "UDP broadcast IP address (part 2)"};
inline const RegisterDescription UDP_BROADCAST_IP_PART3{30, 3, "UDP broadcast IP address (part 3)"};
inline const RegisterDescription UDP_BROADCAST_IP_PART4{30, 4, "UDP broadcast IP address (part 4)"};
inline const RegisterDescription UDP_BROADCAST_PORT{31, 1, "UDP broadcast port"};
inline const RegisterDescription PRODUCT_NAME{23, 1, "Product name"};
inline const RegisterDescription SERIAL_NUMBER{24, 1, "Serial number"};
inline const RegisterDescription FIRMWARE_VERSION{25, 1, "Firmware version"};

// Application sub-mode (0..31) to the sensor's output rate in Hz.
extern const std::map<int, float> appSubmodeRateMap;
// TK7V sinc length (2..8) to its output rate in Hz.
extern const std::map<int, float> tk7vSincLengthRateMap;

// The rate for `key`, or 0 Hz when the map has no entry (the map is not changed).
float lookupRate(const std::map<int, float>& map, int key);

// The period of a sensor sending `rateHz` frames a second, to the nearest
// microsecond with halves away from zero (3200 Hz gives 313 us). A rate that
// is not above zero has no period; it gives 0, which keeps it out of the
// undefined rounding of an infinite quotient.
std::chrono::microseconds samplePeriodForRate(double rateHz);

}  // namespace tarvo
