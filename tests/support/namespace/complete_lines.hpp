#pragma once

// The one way a C++ test reads a file that something else may still be
// writing (a double's record, a log): only its newline-terminated lines. A
// last line the writer has not ended yet is left for the next read, so a
// test never sees half a line. The Python tests' counterpart is
// e2e_support.read_lines.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_files {

// The complete lines of the file at `path`, without their newlines; none if
// it cannot be opened.
inline std::vector<std::string> completeLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = data.find('\n'); end != std::string::npos;
       end = data.find('\n', start)) {
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace test_files
