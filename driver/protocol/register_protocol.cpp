/*
 * Builds register command lines and turns reply text into values. Status codes map to log text,
 * hexadecimal text is parsed through std::stoull with a 32-bit limit, and text registers are
 * decoded two digits per character into a fixed zero-terminated buffer.
 */
#include "protocol/register_protocol.hpp"

#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tarvo {

const char* registerStatusText(int code) {
  switch (code) {
    case 1: return "Wrong state";
    case 2: return "Syntax error (timeout) value will be zero";
    case 3: return "Trying to write a read-only parameter";
    case 4: return "Trying to read a write-only parameter";
    case 16: return "Invalid value (out of bounds)";
    case 17: return "Action failed";
    case 18: return "Invalid parameter ID";
    case 19: return "Invalid parameter subID";
    default: return nullptr;
  }
}

std::uint32_t parseRegisterHex(const std::string& text) {
  // std::stoull gives the white space, sign, prefix and error rules; the
  // 32-bit range check is the one the 32-bit conversion makes.
  const unsigned long long converted = std::stoull(text, nullptr, 16);
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) {
    ++first;
  }
  const bool negative = first < text.size() && text[first] == '-';
  // std::stoull negates a leading minus modulo 2^64, so the magnitude is recovered here: "-1"
  // converts to 2^64-1, gives magnitude 1 and returns 4294967295, while "100000000" gives
  // 4294967296 and throws.
  const unsigned long long magnitude = negative ? 0ULL - converted : converted;
  if (magnitude > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("stoul");
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? static_cast<std::uint32_t>(0U - value) : value;
}

void decodeRegisterText(const std::string& valueText, RegisterText& text) {
  constexpr std::size_t maxCharacters = REGISTER_TEXT_SIZE - 1;
  char decoded[REGISTER_TEXT_SIZE] = {};
  std::size_t count = 0;
  // Stopping at 15 characters keeps the last byte zero; 7 digits yield 3 characters, the lone
  // seventh digit being skipped.
  for (std::size_t pos = 0; pos + 2 <= valueText.size() && count < maxCharacters; pos += 2) {
    decoded[count++] = static_cast<char>(parseRegisterHex(valueText.substr(pos, 2)) & 0xFFU);
  }
  // The buffer is copied out only after every pair has parsed, so a pair that throws leaves `text`
  // unchanged.
  std::memcpy(text, decoded, REGISTER_TEXT_SIZE);
}

std::string makeReadCommand(int id, int subId, const std::string& placeholder) {
  return "rh," + std::to_string(id) + "," + std::to_string(subId) + "," + placeholder + "\n";
}

std::string makeWriteCommand(int id, int subId, std::uint32_t rawValue) {
  std::ostringstream line;
  // The digits are lowercase and have no prefix: 255 is sent as ff.
  line << "wh," << id << "," << subId << "," << std::hex << std::nouppercase << rawValue << "\n";
  return line.str();
}

}  // namespace tarvo
