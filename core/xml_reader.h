// A minimal reader of tags and attributes for the settings documents that the
// gateway compiles. It does not check that a document is well formed; it finds
// the next tag name and reads a tag's attributes by number. Names and values
// are taken as written (no entity decoding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw {

inline constexpr size_t kXmlTagNameMax = 100;     // characters of a tag name kept
inline constexpr size_t kXmlAttributeMax = 8192;  // characters of an attribute name or value kept

// Finds the next tag at or behind start: skips comments and declarations
// ("<!...>", nested brackets counted) and, when start is at a "![CDATA[", the
// section up to its "]]>". Returns the offset of the tag's name (a closing tag
// gives a name beginning with '/', a CDATA section the name "![CDATA[") and
// the name, at most 100 characters; npos at the end of the text. Passing the
// returned offset back in finds the tag after it.
size_t ReadNextXmlTag(std::string_view text, size_t start, std::string& name);

// The n-th attribute (n from 1) of the tag whose name starts at tag (as
// ReadNextXmlTag returns it). True when the tag has that attribute with a
// non-empty name; name and value are at most 8192 characters each, trailing
// bytes at or below 0x20 removed. Values may be quoted with either quote.
bool GetXmlAttributeByIndex(std::string_view text, size_t tag, int n, std::string& name,
                            std::string& value);

}  // namespace gw
