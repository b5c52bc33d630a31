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

// The scalar that starts at byte i, and i moved past it; an invalid sequence reads as one
// U+FFFD of one byte. i must be before the end.
std::int32_t nextScalar(std::string_view text, std::size_t& i);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The bytes decoded as UTF-8, each invalid sequence (maximal subpart) replaced with U+FFFD.
std::string toValidUTF8(std::string_view bytes);

// The Unicode White_Space property.
bool isWhiteSpace(std::int32_t scalar);

// Control (Cc), format (Cf), line separator (Zl) and paragraph separator (Zp) characters: they
// show nothing of their own but can hide, reorder or break the text around them (U+202E turns
// what follows right to left, U+200B is invisible), so outside text is shown without them.
bool isControlOrFormat(std::int32_t scalar);

// The text without the characters isControlOrFormat picks out; each invalid UTF-8 sequence
// becomes U+FFFD.
std::string withoutControlOrFormat(std::string_view text);

// Removes white space and line breaks from both ends. Expects valid UTF-8.
std::string_view trim(std::string_view text);

// Length in UTF-16 code units. Expects valid UTF-8.
std::size_t utf16Length(std::string_view text);

// The last `count` user-perceived characters (grapheme clusters). Expects valid UTF-8.
std::string lastCharacters(std::string_view text, std::size_t count);

}  // namespace vantorel::Text
