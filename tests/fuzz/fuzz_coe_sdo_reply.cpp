// The EtherCAT handlers' SDO replies: an uploaded text or serial-number
// object of any length and content. The master copies a reply only when it
// fits the buffer; the decoded text never reaches past its limit or a zero
// byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ethercat/coe_object_decoding.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

// Buffer sizes and text limits of the two generations' text objects.
constexpr std::size_t kNewerTextBuffer = 17;
constexpr std::size_t kGen0TextBuffer = 64;

// The buffer after an upload of `reply` into `capacity` zeroed bytes.
std::vector<char> uploaded(const std::string& reply, std::size_t capacity) {
  std::vector<char> buffer(capacity, '\0');
  if (!reply.empty() && reply.size() <= capacity) {
    std::memcpy(buffer.data(), reply.data(), reply.size());
  }
  return buffer;
}

void checkText(const std::string& reply, std::size_t capacity, std::size_t limit) {
  const std::vector<char> buffer = uploaded(reply, capacity);
  const std::string text = tarvo::coeObjectText(buffer.data(), limit);
  check(text.size() <= limit);
  check(text.find('\0') == std::string::npos);
  check(std::string(buffer.data(), text.size()) == text);
  check(text.size() == limit || buffer[text.size()] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string reply = input.ConsumeRandomLengthString(2 * kGen0TextBuffer);
  checkText(reply, kNewerTextBuffer, kNewerTextBuffer - 1);
  checkText(reply, kGen0TextBuffer, kGen0TextBuffer);

  const std::vector<std::uint8_t> serial = input.ConsumeRemainingBytes<std::uint8_t>();
  std::uint8_t buffer[4] = {};
  if (!serial.empty() && serial.size() <= sizeof buffer) {
    std::memcpy(buffer, serial.data(), serial.size());
  }
  const std::string number = tarvo::coeGen0SerialNumber(buffer);
  std::uint32_t value;
  std::memcpy(&value, buffer, sizeof value);
  check(number == "SN000" + std::to_string(value));
  return 0;
}
