/*
 * Locates a register reply line in received text and tells the caller how much of it to drop. Each
 * occurrence of the command is tried in turn. When none qualifies, the earliest offset that could
 * still begin a reply is returned, within the last REGISTER_REPLY_MAX_PENDING bytes.
 */
#include "protocol/register_reply.hpp"

#include <algorithm>
#include <string>

namespace tarvo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The longest end of `text` that begins `command`: a reply may start there.
std::size_t partialCommandStart(std::string_view text, std::string_view command) {
  // A whole occurrence would already have been found by the search, so at most size minus one
  // bytes can be a partial one: text ending in "r" with command "rh" keeps that last byte.
  const std::size_t longest = std::min(text.size(), command.size() == 0 ? 0 : command.size() - 1);
  for (std::size_t length = longest; length > 0; --length) {
    if (text.substr(text.size() - length) == command.substr(0, length)) {
      return text.size() - length;
    }
  }
  return text.size();
}

}  // namespace

RegisterReply findRegisterReply(std::string_view text, std::string_view command) {
  RegisterReply reply;
  // The first carriage return or line feed at or after `lineScanFrom` is
  // `lineEnd`; later candidates reuse it, so every byte is scanned once.
  std::size_t lineScanFrom = 0;
  std::size_t lineEnd = 0;
  bool lineEndKnown = false;
  std::size_t keepFrom = text.size();
  for (std::size_t start = command.empty() ? std::string_view::npos : text.find(command);
       start != std::string_view::npos; start = text.find(command, start + 1)) {
    std::size_t pos = start + command.size();
    // The text ends right after the command, so more bytes may complete it; later candidates start
    // later, so the text is kept from here and the search stops.
    if (pos == text.size()) {
      keepFrom = std::min(keepFrom, start);
      break;
    }
    if (text[pos] != ',') {
      continue;
    }
    const std::size_t statusBegin = ++pos;
    while (pos < text.size() && isDigit(text[pos])) {
      ++pos;
    }
    if (pos == text.size()) {
      keepFrom = std::min(keepFrom, start);
      break;
    }
    if (pos == statusBegin || text[pos] != ',') {
      continue;
    }
    const std::size_t statusSize = pos - statusBegin;
    const std::size_t valueBegin = ++pos;
    // No carriage return or line feed lies between lineScanFrom and lineEnd, so the cached end
    // holds for any value beginning in that range.
    if (!lineEndKnown || valueBegin < lineScanFrom || valueBegin > lineEnd) {
      lineScanFrom = valueBegin;
      lineEnd = std::min(text.find_first_of("\r\n", valueBegin), text.size());
      lineEndKnown = true;
    }
    if (lineEnd == text.size()) {
      // Unfinished: no later candidate can end before this one does.
      keepFrom = std::min(keepFrom, start);
      break;
    }
    // A value ended by a carriage return, or a line too far from its start, is not a reply.
    if (text[lineEnd] != '\n' || lineEnd - start > REGISTER_REPLY_MAX_PENDING) {
      continue;
    }
    reply.found = true;
    reply.begin = start;
    reply.statusBegin = statusBegin;
    reply.statusSize = statusSize;
    reply.valueBegin = valueBegin;
    reply.valueSize = lineEnd - valueBegin;
    reply.consumed = lineEnd + 1;
    return reply;
  }
  keepFrom = std::min(keepFrom, partialCommandStart(text, command));
  // With 5000 bytes kept, keepFrom moves to size minus 4096.
  if (text.size() - keepFrom > REGISTER_REPLY_MAX_PENDING) {
    keepFrom = text.size() - REGISTER_REPLY_MAX_PENDING;
  }
  reply.consumed = keepFrom;
  return reply;
}

int parseRegisterStatus(std::string_view digits) { return std::stoi(std::string(digits)); }

}  // namespace tarvo
