/*
 * Implements the axis remap, the low-pass coefficient and the two print-request lines that sit
 * beside the inline per-sample helpers.
 */
#include "bridge/sample_math.hpp"

#include <ostream>

#include "bridge/stderr_line.hpp"

namespace ftbridge {
namespace {

// Six values separated by single blanks, in the stream's number format.
struct Spaced {
  const Vector6& values;
};

// Blanks go only between values, with none before the first or after the last.
std::ostream& operator<<(std::ostream& out, const Spaced& spaced) {
  for (std::size_t i = 0; i < spaced.values.size(); ++i) {
    if (i != 0) out << ' ';
    out << spaced.values[i];
  }
  return out;
}

}  // namespace

Vector6 remap_axes(float fx, float fy, float fz, float tx, float ty, float tz) {
  // Each float is widened before negation, so a negated component is the exact negative of its
  // widened value.
  return {static_cast<double>(fy), -static_cast<double>(fx), static_cast<double>(fz),
          static_cast<double>(ty), -static_cast<double>(tx), static_cast<double>(tz)};
}

double filter_alpha(double cutoffFrequency) {
  const double period = kFilterSamplePeriod.count();
  // alpha = T / (RC + T) with RC = 1 / (2π·fc). For fc = 100 Hz, RC ≈ 0.0015915 and T = 0.0015,
  // giving alpha ≈ 0.485. A cut-off of 0 makes RC infinite and alpha 0.
  return period / (1.0 / (kTwoPi * cutoffFrequency) + period);
}

void write_print_request_lines(std::ostream& out, const Vector6& desired,
                               const Vector6& offsetEstimate) {
  write_line(out, "Set to desired output: ", Spaced{desired});
  write_line(out, "Offset: ", Spaced{offsetEstimate});
}

}  // namespace ftbridge
