#pragma once

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "core/whole_line.hpp"

namespace ftbridge {

// Writes the parts and a newline to `out` as one whole line, numbers in
// `out`'s current format: the settings server's threads and the library's
// reader threads write to the same streams, and a line put together piece
// by piece on the stream could be split by theirs.
template <typename... Parts>
void write_line(std::ostream& out, const Parts&... parts) {
  std::ostringstream line;
  line.flags(out.flags());
  line.precision(out.precision());
  (line << ... << parts) << '\n';
  tarvo::writeWholeLine(out, line.str());
}

// One whole line on standard error.
template <typename... Parts>
void stderr_line(const Parts&... parts) {
  write_line(std::cerr, parts...);
}

// One whole line on standard output (the log file once it is open).
template <typename... Parts>
void stdout_line(const Parts&... parts) {
  write_line(std::cout, parts...);
}

// perror's line on standard error: `text`, ": " and the system's text for
// errno as the failed call left it.
inline void stderr_system_error_line(const char* text) {
  const int error = errno;
  stderr_line(text, ": ", std::strerror(error));
}

}  // namespace ftbridge
