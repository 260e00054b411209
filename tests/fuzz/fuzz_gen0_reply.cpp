// What a first-generation sensor sends back to a command, arriving in chunks
// as reads deliver it: the acknowledgement is seen as soon as it is complete,
// though only the newer bytes are searched, and not before; a parameter field
// never holds a separator or a blank.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/gen0_reply.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

const char* const kAcknowledgements[] = {"r,0,R,0", "r,0,C,0", "r,0,p,0", "r,0,c,0",
                                         "r,0,f,0", "r,0,b,0", "r,0,s,0"};

void checkField(const std::string& reply, std::size_t index) {
  std::string field = "untouched";
  if (!tarvo::findGen0ParameterField(reply, index, field)) {
    check(field == "untouched");
    return;
  }
  check(reply.find("p,0,") != std::string::npos);
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    check(c != ',' && c != '\n' && !std::iscntrl(byte) && !std::isspace(byte));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string expected =
      kAcknowledgements[input.ConsumeIntegralInRange<std::size_t>(0, 6)];
  // Reads of at most 64 bytes, as the handler makes them.
  std::string response;
  bool seen = false;
  while (input.remaining_bytes() > 0 && !seen) {
    const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string bytes = input.ConsumeBytesAsString(chunk);
    const std::size_t searched = response.size();
    response += bytes;
    seen = tarvo::gen0AcknowledgementReceived(response, searched, expected);
    check(seen == (response.find(expected) != std::string::npos));
  }
  checkField(response, tarvo::GEN0_SERIAL_NUMBER_FIELD);
  checkField(response, tarvo::GEN0_PRODUCT_NAME_FIELD);
  return 0;
}
