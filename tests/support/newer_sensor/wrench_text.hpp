#pragma once

// The wrench the sensor doubles take on their command line and standard
// input: six comma-separated numbers, "fx,fy,fz,tx,ty,tz".

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tarvo/sensor_frame.hpp"

namespace newer_sensor {

// False, leaving `wrench` as it was, unless `text` is exactly six numbers.
inline bool parseWrench(const std::string& text, tarvo::Wrench& wrench) {
  std::vector<float> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    char* end = nullptr;
    const float value = std::strtof(item.c_str(), &end);
    if (item.empty() || *end != '\0') {
      return false;
    }
    values.push_back(value);
  }
  if (values.size() != 6) {
    return false;
  }
  wrench = tarvo::Wrench{values[0], values[1], values[2], values[3], values[4], values[5]};
  return true;
}

}  // namespace newer_sensor
