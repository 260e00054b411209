#pragma once

#include <string>

namespace tarvo {

// One coloured line on standard output per call, flushed.
void logError(const std::string& message);
void logWarn(const std::string& message);
void logInfo(const std::string& message);
// State-change lines; `green` false writes the message without its colour start.
void logDriver(const std::string& message, bool green = true);

}  // namespace tarvo
