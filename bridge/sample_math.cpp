#include "bridge/sample_math.hpp"

namespace ftbridge {

Vector6 remap_axes(float fx, float fy, float fz, float tx, float ty, float tz) {
  return {static_cast<double>(fy), -static_cast<double>(fx), static_cast<double>(fz),
          static_cast<double>(ty), -static_cast<double>(tx), static_cast<double>(tz)};
}

double filter_alpha(double cutoffFrequency) {
  return kFilterSamplePeriod / (1.0 / (kTwoPi * cutoffFrequency) + kFilterSamplePeriod);
}

}  // namespace ftbridge
