// Unicode text helpers shared by the core, on top of utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::Text {

// An ASCII letter in lower case; every other byte as it is (HTTP names and schemes are ASCII).
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The bytes decoded as UTF-8, each invalid sequence (maximal subpart) replaced with U+FFFD.
std::string toValidUTF8(std::string_view bytes);

// The Unicode White_Space property.
bool isWhiteSpace(std::int32_t scalar);

// Removes white space and line breaks from both ends. Expects valid UTF-8.
std::string_view trim(std::string_view text);

// Length in UTF-16 code units. Expects valid UTF-8.
std::size_t utf16Length(std::string_view text);

// The last `count` user-perceived characters (grapheme clusters). Expects valid UTF-8.
std::string lastCharacters(std::string_view text, std::size_t count);

}  // namespace vantorel::Text
