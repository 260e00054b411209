/*
 * Reads the text a first-generation sensor sends back. One function tells whether an
 * acknowledgement has arrived, looking only where new bytes could complete it. The other splits a
 * reply into lines and comma fields and returns one cleaned field of the first qualifying
 * parameter line.
 */
#include "protocol/gen0_reply.hpp"

#include <cctype>
#include <sstream>
#include <vector>

namespace tarvo {
namespace {

constexpr std::size_t kMinimumParameterFields = 6;
const char* const kParameterLinePrefix = "p,0,";

// A text without a line feed gives one line, and a trailing line feed adds a final empty one;
// carriage returns stay in the lines until withoutBlanks strips them from the chosen field.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Empty texts between commas are fields; a trailing comma adds none.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ',')) {
    fields.push_back(field);
  }
  return fields;
}

std::string withoutBlanks(const std::string& field) {
  std::string cleaned;
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::iscntrl(byte) && !std::isspace(byte)) {
      cleaned += c;
    }
  }
  return cleaned;
}

}  // namespace

bool gen0AcknowledgementReceived(const std::string& received, std::size_t searched,
                                 const std::string& expected) {
  // An occurrence that ends in the new bytes starts at most size minus one bytes before them: a
  // 7-character acknowledgement with 100 bytes already searched is sought from offset 94.
  const std::size_t overlap = expected.empty() ? 0 : expected.size() - 1;
  const std::size_t from = searched > overlap ? searched - overlap : 0;
  return received.find(expected, from) != std::string::npos;
}

bool findGen0ParameterField(const std::string& reply, std::size_t index, std::string& field) {
  // This bound keeps fields[index] inside every line that passes the six-field check below.
  if (index >= kMinimumParameterFields) {
    return false;
  }
  for (const auto& line : splitLines(reply)) {
    if (line.rfind(kParameterLinePrefix, 0) != 0) {
      continue;
    }
    const auto fields = splitFields(line);
    if (fields.size() < kMinimumParameterFields) {
      continue;
    }
    field = withoutBlanks(fields[index]);
    return true;
  }
  return false;
}

}  // namespace tarvo
