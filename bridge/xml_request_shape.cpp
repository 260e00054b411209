#include "bridge/xml_request_shape.hpp"

#include <cstring>

namespace ftbridge {
namespace {

// Position of the first occurrence of `token` at or after `from`, or `size`.
std::size_t find(const char* data, std::size_t size, std::size_t from, const char* token) {
  const std::size_t length = std::strlen(token);
  if (length > size) return size;
  for (std::size_t i = from; i + length <= size; ++i) {
    if (data[i] == token[0] && std::memcmp(data + i, token, length) == 0) return i;
  }
  return size;
}

bool starts_with(const char* data, std::size_t size, std::size_t at, const char* token) {
  const std::size_t length = std::strlen(token);
  return at + length <= size && std::memcmp(data + at, token, length) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

XmlShape check_xml_request_shape(const char* data, std::size_t size) {
  if (data == nullptr) return XmlShape::Acceptable;
  if (std::memchr(data, '\0', size) != nullptr) return XmlShape::NotText;

  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t i = 0;
  while (i < size) {
    if (data[i] != '<') {
      ++i;
      continue;
    }
    // What a tag that never ends hides, the parser never reads either: it
    // stops at the first fault.
    if (starts_with(data, size, i, "<!--")) {
      const std::size_t end = find(data, size, i + 4, "-->");
      i = end == size ? size : end + 3;
    } else if (starts_with(data, size, i, "<![CDATA[")) {
      const std::size_t end = find(data, size, i + 9, "]]>");
      i = end == size ? size : end + 3;
    } else if (starts_with(data, size, i, "<!")) {
      // Entities could expand to any number of elements.
      return XmlShape::Declaration;
    } else if (starts_with(data, size, i, "<?")) {
      const std::size_t end = find(data, size, i + 2, "?>");
      i = end == size ? size : end + 2;
    } else if (starts_with(data, size, i, "</")) {
      if (depth > 0) --depth;
      const std::size_t end = find(data, size, i + 2, ">");
      i = end == size ? size : end + 1;
    } else {
      // A start tag, counted as open until it is seen to close itself; a
      // '>' or "/>" inside a quoted attribute value does not end it.
      ++elements;
      if (elements > kMaxXmlElements) return XmlShape::TooManyElements;
      bool selfClosing = false;
      char last = '\0';
      std::size_t j = i + 1;
      for (; j < size && data[j] != '>'; ++j) {
        const char c = data[j];
        if (c == '"' || c == '\'') {
          const char* close =
              static_cast<const char*>(std::memchr(data + j + 1, c, size - (j + 1)));
          if (close == nullptr) {
            j = size;
            break;
          }
          j = static_cast<std::size_t>(close - data);
          last = c;
        } else if (!is_space(c)) {
          last = c;
        }
      }
      if (j < size) selfClosing = last == '/';
      if (!selfClosing) {
        ++depth;
        if (depth > kMaxXmlElementDepth) return XmlShape::TooDeep;
      }
      i = j < size ? j + 1 : size;
    }
  }
  return XmlShape::Acceptable;
}

const char* describe(XmlShape shape) {
  switch (shape) {
    case XmlShape::Acceptable: return "acceptable";
    case XmlShape::TooDeep: return "XML elements nested too deeply";
    case XmlShape::TooManyElements: return "too many XML elements";
    case XmlShape::Declaration: return "XML declarations are not accepted";
    case XmlShape::NotText: return "request is not XML text";
  }
  return "unacceptable request";
}

}  // namespace ftbridge
