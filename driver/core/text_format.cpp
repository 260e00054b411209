#include "core/text_format.hpp"

#include <cstdarg>
#include <cstdio>

namespace tarvo {

std::string formatText(const char* format, ...) {
  // Most texts fit the first buffer; a longer one is written again, into the
  // string itself, at its length.
  char small[64];
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  std::string text;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(length));
  } else if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(&text[0], text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace tarvo
