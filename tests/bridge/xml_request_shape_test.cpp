// The look at raw request bytes before the XML library parses them.
#include "bridge/xml_request_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ftbridge {
namespace {

// Reserving the full length first means the loop does not reallocate.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A set_title call whose argument is `depth` nested arrays.
std::string nestedArrayCall(std::size_t depth, bool closed = true) {
  std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>set_title</methodName>"
                     "<params><param><value>";
  // Each level opens three elements (array, data and value), so element depth grows by three per
  // level.
  call += repeat("<array><data><value>", depth);
  call += "<string>x</string>";
  // With closed false, every element is left open, as in a request cut short.
  if (closed) {
    call += repeat("</value></data></array>", depth);
    call += "</value></param></params></methodCall>";
  }
  return call;
}

// Passes the data and its size, so the text needs no terminator and may hold null bytes.
XmlShape check(const std::string& text) { return check_xml_request_shape(text.data(), text.size()); }

struct ShapeCase {
  const char* name;
  std::string text;
  XmlShape expected;
};

class XmlRequestShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(XmlRequestShapeTest, Verdict) { EXPECT_EQ(check(GetParam().text), GetParam().expected); }

// kMaxXmlElementDepth open elements that are never closed: exactly the deepest that is allowed.
const std::string kElementAtLimit = repeat("<a>", kMaxXmlElementDepth);
const std::string kElementOverLimit = repeat("<a>", kMaxXmlElementDepth + 1);

// The cases cover depth, count, hidden tags and encoding. Closing tags inside comments, CDATA,
// processing instructions or quoted attribute values must not lower the depth. A document type
// declaration is refused outright, since it can define entities that expand into tags. Null bytes
// mark the text as not plain text. After an unterminated comment or quote, the rest is not counted
// as tags. End tags with nothing open must not make later opens count as too deep.
INSTANTIATE_TEST_SUITE_P(
    Requests, XmlRequestShapeTest,
    testing::Values(
        ShapeCase{"Empty", "", XmlShape::Acceptable},
        ShapeCase{"PlainCall",
                  "<?xml version=\"1.0\"?><methodCall><methodName>get_title</methodName>"
                  "<params/></methodCall>",
                  XmlShape::Acceptable},
        ShapeCase{"SixDoubles",
                  "<methodCall><methodName>set_bias</methodName><params>" +
                      repeat("<param><value><double>1.5</double></value></param>", 6) +
                      "</params></methodCall>",
                  XmlShape::Acceptable},
        // As deep as the library's own limit on nested values allows.
        ShapeCase{"SixtyFourNestedArrays", nestedArrayCall(64), XmlShape::Acceptable},
        ShapeCase{"NineHundredNestedArrays", nestedArrayCall(900), XmlShape::TooDeep},
        ShapeCase{"DeepAndNeverClosed", nestedArrayCall(900, false), XmlShape::TooDeep},
        ShapeCase{"AtTheDepthLimit", kElementAtLimit, XmlShape::Acceptable},
        ShapeCase{"OneOverTheDepthLimit", kElementOverLimit, XmlShape::TooDeep},
        ShapeCase{"ClosedOnesDoNotAddUp", repeat("<a></a>", 2000), XmlShape::Acceptable},
        ShapeCase{"SelfClosedOnesDoNotAddUp", repeat("<a/>", 2000), XmlShape::Acceptable},
        ShapeCase{"SelfClosedWithSpaceAndAttribute", repeat("<a b='1' />", 2000),
                  XmlShape::Acceptable},
        ShapeCase{"AtTheElementLimit", repeat("<a/>", kMaxXmlElements), XmlShape::Acceptable},
        ShapeCase{"TooManyElements", repeat("<a/>", kMaxXmlElements + 1),
                  XmlShape::TooManyElements},
        // Closing tags hidden where the parser sees none must not count.
        ShapeCase{"ClosingTagsInAComment", repeat("<a><!-- </a> -->", 300), XmlShape::TooDeep},
        ShapeCase{"ClosingTagsInCdata", repeat("<a><![CDATA[</a>]]>", 300), XmlShape::TooDeep},
        ShapeCase{"ClosingTagsInAProcessingInstruction", repeat("<a><?pi </a>?>", 300),
                  XmlShape::TooDeep},
        ShapeCase{"SelfCloseInsideAQuotedValue", repeat("<a b=\"/>\">", 300), XmlShape::TooDeep},
        ShapeCase{"SelfCloseInsideASingleQuotedValue", repeat("<a b='x/>'>", 300),
                  XmlShape::TooDeep},
        ShapeCase{"GreaterThanInsideAQuotedValue", repeat("<a b=\">\">", 300), XmlShape::TooDeep},
        ShapeCase{"DocumentType",
                  "<!DOCTYPE m [<!ENTITY e \"<a><a><a>\">]><methodCall>&e;</methodCall>",
                  XmlShape::Declaration},
        ShapeCase{"Utf16", std::string("<\0a\0>\0", 6), XmlShape::NotText},
        ShapeCase{"UnterminatedComment", "<a><!-- " + kElementOverLimit, XmlShape::Acceptable},
        ShapeCase{"UnterminatedQuote", "<a b=\"" + kElementOverLimit, XmlShape::Acceptable},
        ShapeCase{"LoneLessThan", "<", XmlShape::Acceptable},
        ShapeCase{"EndTagsAlone", repeat("</a>", 1000) + kElementAtLimit, XmlShape::Acceptable}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(XmlRequestShape, EveryVerdictHasAText) {
  for (XmlShape shape : {XmlShape::Acceptable, XmlShape::TooDeep, XmlShape::TooManyElements,
                         XmlShape::Declaration, XmlShape::NotText}) {
    // Every verdict, Acceptable included, has a non-empty description.
    EXPECT_STRNE(describe(shape), "");
  }
}

TEST(XmlRequestShape, NullDataIsEmpty) {
  // A null pointer with zero length is treated like the empty request and accepted.
  EXPECT_EQ(check_xml_request_shape(nullptr, 0), XmlShape::Acceptable);
}

}  // namespace
}  // namespace ftbridge
