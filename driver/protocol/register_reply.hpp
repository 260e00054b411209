#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// The longest unfinished reply line kept while its line feed is awaited.
// Real replies are a few dozen characters; anything longer is dropped, so
// what is searched stays bounded whatever the peer sends.
inline constexpr std::size_t REGISTER_REPLY_MAX_PENDING = 4096;

// Where the first reply line of a command lies in a received text. The
// positions are offsets into the searched text.
struct RegisterReply {
  bool found = false;
  // Found: the text up to and including the reply's line feed. Not found:
  // the leading text that can never become part of a reply, which the
  // caller drops before more text arrives.
  std::size_t consumed = 0;
  std::size_t begin = 0;
  std::size_t statusBegin = 0;
  std::size_t statusSize = 0;
  std::size_t valueBegin = 0;
  std::size_t valueSize = 0;

  std::string_view status(std::string_view text) const {
    return text.substr(statusBegin, statusSize);
  }
  std::string_view value(std::string_view text) const { return text.substr(valueBegin, valueSize); }
};

// Searches `text` for the first line "<command>,<decimal digits>,<value>\n"
// in which the value holds no carriage return and no line feed, at most
// REGISTER_REPLY_MAX_PENDING bytes before its line feed; bytes before it are
// skipped. `command` is "rh" or "wh". Runs in time linear in the text
// and never recurses.
RegisterReply findRegisterReply(std::string_view text, std::string_view command);

// The status field as the standard decimal string-to-int conversion reads
// it; throws std::out_of_range beyond int (the field holds digits only).
int parseRegisterStatus(std::string_view digits);

}  // namespace tarvo
