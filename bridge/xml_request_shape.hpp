#pragma once

#include <cstddef>

// A look at a raw XML-RPC request before the XML library builds its tree
// from it. The library builds and frees that tree recursively on a
// connection thread with a small stack, so a request nested a few thousand
// elements deep overflows it; and every element costs memory. This check
// runs in one pass over the bytes, holds no state beyond a few counters and
// never recurses, so it is safe on any input.
//
// It errs on the safe side: where it cannot tell how the parser will read
// something it counts more depth, never less, or refuses.
namespace ftbridge {

// Deepest element nesting accepted. A call the library accepts at all is
// far shallower: its own limit on nested values (64) comes to about 200
// elements.
constexpr std::size_t kMaxXmlElementDepth = 256;
// Most elements accepted in one request. A call of any of the settings
// methods has fewer than 30; this leaves room for a multicall of a hundred or so.
constexpr std::size_t kMaxXmlElements = 2048;

enum class XmlShape {
  Acceptable,
  TooDeep,          // more than kMaxXmlElementDepth open elements at once
  TooManyElements,  // more than kMaxXmlElements elements
  Declaration,      // a document type or entity declaration: never part of a call
  NotText,          // a zero byte: not XML 1.0 text (UTF-16 and the like)
};

// Pure: depends on nothing but the bytes given.
XmlShape check_xml_request_shape(const char* data, std::size_t size);

// One line for a fault message.
const char* describe(XmlShape shape);

}  // namespace ftbridge
