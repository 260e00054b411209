// Newer-protocol register replies, arriving in chunks among other text (frame
// bytes, echoes, other replies). The search finds exactly the first complete
// reply line of the command, as a plain scan would, keeps a bounded tail of
// what it has not matched yet, and takes time linear in the text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/register_reply.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first "<command>,<digits>,<value>\n" line whose value holds no
// carriage return or line feed and whose line feed comes at most
// REGISTER_REPLY_MAX_PENDING bytes after its start; its start, or npos.
// Each candidate's value ends at the next carriage return or line feed,
// found by one backward pass.
std::size_t plainSearch(std::string_view text, std::string_view command, std::size_t& end) {
  std::vector<std::size_t> lineEnd(text.size() + 1, text.size());
  for (std::size_t i = text.size(); i-- > 0;) {
    lineEnd[i] = (text[i] == '\r' || text[i] == '\n') ? i : lineEnd[i + 1];
  }
  for (std::size_t start = 0; start + command.size() <= text.size(); ++start) {
    if (text.compare(start, command.size(), command) != 0) continue;
    std::size_t pos = start + command.size();
    if (pos >= text.size() || text[pos] != ',') continue;
    const std::size_t digits = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == digits || pos >= text.size() || text[pos] != ',') continue;
    pos = lineEnd[pos + 1];
    if (pos < text.size() && text[pos] == '\n' &&
        pos - start <= tarvo::REGISTER_REPLY_MAX_PENDING) {
      end = pos + 1;
      return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string command = input.ConsumeBool() ? "rh" : "wh";
  // `text` is what the handler keeps; `everything` the same without the
  // drops, searched the plain way.
  std::string text;
  std::string everything;
  while (input.remaining_bytes() > 0) {
    const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 1024);
    const std::string bytes = input.ConsumeBytesAsString(chunk);
    text += bytes;
    everything += bytes;
    const tarvo::RegisterReply reply = tarvo::findRegisterReply(text, command);
    std::size_t end = 0;
    const std::size_t expected = plainSearch(everything, command, end);
    check(reply.found == (expected != std::string_view::npos));
    check(reply.consumed <= text.size());
    if (reply.found) {
      const std::string_view status = reply.status(text);
      check(!status.empty());
      for (const char c : status) check(isDigit(c));
      const std::string_view value = reply.value(text);
      check(value.find_first_of("\r\n") == std::string_view::npos);
      check(reply.valueBegin + reply.valueSize + 1 == reply.consumed);
      check(text.substr(reply.begin, reply.consumed - reply.begin) ==
            everything.substr(expected, end - expected));
      // As the handler does: take the reply and keep what follows.
      text.erase(0, reply.consumed);
      everything.erase(0, end);
      check(text == everything);
      continue;
    }
    text.erase(0, reply.consumed);
    check(text.size() <= tarvo::REGISTER_REPLY_MAX_PENDING);
    if (reply.consumed > 0 && text.size() == tarvo::REGISTER_REPLY_MAX_PENDING) {
      // An unfinished line too long to keep whole: its start is given up.
      everything = text;
    }
  }
  return 0;
}
