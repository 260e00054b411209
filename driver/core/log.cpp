#include "core/log.hpp"

#include <sys/types.h>

#include <ctime>
#include <iostream>

#include "core/whole_line.hpp"

// The library runs for years on a 32-bit controller and its log lines go to a
// file that grows past 2 GiB: a build without 64-bit time and file offsets
// must not compile.
static_assert(sizeof(std::time_t) == 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace tarvo {

namespace {

constexpr const char* TAG = "[\x1b[38;2;255;127;0mtarvo\x1b[0m_";
constexpr const char* RESET = "\x1b[0m";
constexpr const char* SEPARATOR = "] ";
constexpr const char* ERROR_COLOUR = "\x1b[38;2;255;0;0m";
constexpr const char* WARN_COLOUR = "\x1b[38;2;255;255;0m";
constexpr const char* INFO_COLOUR = "\x1b[38;2;135;206;250m";
constexpr const char* DRIVER_COLOUR = "\x1b[38;2;85;170;85m";

// The line is assembled first and goes out whole, so lines of different
// threads do not break into each other, also in a file stdout was reopened
// onto.
void writeLine(const std::string& line) { writeWholeLine(std::cout, line); }

void logLevel(const char* colour, const char* level, const std::string& message) {
  std::string line;
  line.reserve(64 + message.size());
  line += TAG;
  line += colour;
  line += level;
  line += RESET;
  line += SEPARATOR;
  line += message;
  line += '\n';
  writeLine(line);
}

}  // namespace

void logError(const std::string& message) { logLevel(ERROR_COLOUR, "ERROR", message); }

void logWarn(const std::string& message) { logLevel(WARN_COLOUR, "WARN", message); }

void logInfo(const std::string& message) { logLevel(INFO_COLOUR, "INFO", message); }

void logDriver(const std::string& message, bool green) {
  std::string line;
  line.reserve(64 + message.size());
  line += TAG;
  line += "DRIVER";
  line += RESET;
  line += SEPARATOR;
  if (green) {
    line += DRIVER_COLOUR;
  }
  line += message;
  line += RESET;
  line += '\n';
  writeLine(line);
}

}  // namespace tarvo
