#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

// What a first-generation sensor sends back to a command, read as text.

// Field numbers of the parameter line ("p,0,...") that the handler reads.
inline constexpr std::size_t GEN0_SERIAL_NUMBER_FIELD = 2;
inline constexpr std::size_t GEN0_PRODUCT_NAME_FIELD = 5;

// True once `expected` (an acknowledgement such as "r,0,R,0") occurs anywhere
// in the text received so far, whose first `searched` bytes were already
// searched without finding it. Only where the newer bytes can complete it is
// looked at, so a long stream of other bytes costs linear time.
bool gen0AcknowledgementReceived(const std::string& received, std::size_t searched,
                                 const std::string& expected);

// Field `index` (below six) of the first line of `reply` that starts with
// "p,0," and has at least six comma-separated fields, with control
// characters and blanks removed. False when no line qualifies.
bool findGen0ParameterField(const std::string& reply, std::size_t index, std::string& field);

}  // namespace tarvo
