/*
 * Fills the two rate tables declared with the register descriptions, and turns a table key into a
 * rate in Hz or a rate into the sample period in whole microseconds.
 */
#include "core/register_table.hpp"

#include <cmath>

namespace tarvo {

const std::map<int, float> appSubmodeRateMap = {
    {0, 10.0f},    {1, 20.0f},    {2, 25.0f},    {3, 50.0f},    {4, 100.0f},   {5, 200.0f},
    {6, 249.4f},   {7, 270.1f},   {8, 400.0f},   {9, 505.3f},   {10, 800.0f},  {11, 1011.0f},
    {12, 1600.0f}, {13, 2133.0f}, {14, 3200.0f}, {15, 3840.0f}, {16, 10.0f},   {17, 20.0f},
    {18, 25.0f},   {19, 50.0f},   {20, 100.0f},  {21, 200.0f},  {22, 250.0f},  {23, 270.1f},
    {24, 400.0f},  {25, 505.3f},  {26, 800.0f},  {27, 1011.0f}, {28, 1600.0f}, {29, 2133.0f},
    {30, 3200.0f}, {31, 3840.0f},
};

const std::map<int, float> tk7vSincLengthRateMap = {
    {2, 396.0f}, {3, 276.0f}, {4, 212.0f}, {5, 172.0f}, {6, 125.0f}, {7, 125.0f}, {8, 110.0f},
};

float lookupRate(const std::map<int, float>& map, int key) {
  // find is used, not operator[], so a key outside the table, such as sub-mode 32, reads as 0 Hz
  // and adds no entry.
  const auto entry = map.find(key);
  return entry == map.end() ? 0.0f : entry->second;
}

std::chrono::microseconds samplePeriodForRate(double rateHz) {
  constexpr double microsecondsPerSecond = 1e6;
  // For 270.1 Hz, 1e6 / 270.1 is about 3702.33, which llround makes 3702 us.
  return std::chrono::microseconds(rateHz > 0.0 ? std::llround(microsecondsPerSecond / rateHz) : 0);
}

}  // namespace tarvo
