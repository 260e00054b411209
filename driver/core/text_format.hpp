#pragma once

#include <string>

namespace tarvo {

// The text printf writes for `format` and its arguments, for the log lines
// that carry numbers in printf's own forms ("%f", "%.2f", "%04X").
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvo
