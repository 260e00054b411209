#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace tarvo {

// A register holding text: up to 15 characters and a terminating zero.
inline constexpr std::size_t REGISTER_TEXT_SIZE = 16;
using RegisterText = char[REGISTER_TEXT_SIZE];

// Replies awaited per register command before it is given up.
inline constexpr int REGISTER_REPLY_ATTEMPTS = 20;

// The log text of a status code that ends a command at once, or nullptr for
// success (0) and for the codes that only count as a failed attempt.
const char* registerStatusText(int code);

// An unsigned hexadecimal value as the platform's 32-bit string-to-unsigned-
// long conversion reads it. Throws std::invalid_argument when the text does
// not begin with a number and std::out_of_range beyond 32 bits.
std::uint32_t parseRegisterHex(const std::string& text);

// A text value: one character per pair of hexadecimal digits, at most 15,
// followed by a zero byte; a single trailing digit is ignored.
void decodeRegisterText(const std::string& valueText, RegisterText& text);

// "rh,<id>,<subId>,<placeholder>\n" and "wh,<id>,<subId>,<hex>\n".
std::string makeReadCommand(int id, int subId, const std::string& placeholder);
std::string makeWriteCommand(int id, int subId, std::uint32_t rawValue);

template <typename T>
inline constexpr bool isRegisterText = std::is_same_v<T, RegisterText>;

// The fourth field of a read line: a zero byte for 8-bit registers, empty
// for text, the digit 0 otherwise.
template <typename T>
std::string registerReadPlaceholder() {
  if constexpr (isRegisterText<T>) {
    return std::string();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return std::string(1, '\0');
  } else {
    return std::string("0");
  }
}

// The value's bit pattern as an unsigned 32-bit number (zero-extended).
template <typename T>
std::uint32_t rawRegisterValue(const T& value) {
  static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 4, "register values are at most 32 bits");
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
  } else {
    return static_cast<std::uint32_t>(value);
  }
}

// Decodes a read reply's value text into `value`; throws the conversion
// errors of parseRegisterHex, leaving `value` unchanged.
template <typename T>
void decodeRegisterValue(const std::string& valueText, T& value) {
  if constexpr (isRegisterText<T>) {
    decodeRegisterText(valueText, value);
  } else {
    const std::uint32_t raw = parseRegisterHex(valueText);
    if constexpr (std::is_same_v<T, float>) {
      std::memcpy(&value, &raw, sizeof value);
    } else {
      static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "register values are at most 32 bits");
      value = static_cast<T>(raw);
    }
  }
}

}  // namespace tarvo
