#pragma once

#include <iostream>
#include <sstream>

namespace ftbridge {

// Writes the parts and a newline to standard error in one write, then
// flushes: the settings server's thread also writes there, and a line put
// together piece by piece could be split by its message.
template <typename... Parts>
void stderr_line(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts) << '\n';
  std::cerr << line.str() << std::flush;
}

}  // namespace ftbridge
