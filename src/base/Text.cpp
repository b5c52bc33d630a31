#include "base/Text.h"

#include <utf8proc.h>

#include <cstring>
#include <vector>

namespace vantorel::Text {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Decodes one scalar at the start of text; returns its byte length, or 0 when invalid.
std::size_t decode(std::string_view text, std::int32_t& scalar) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &scalar);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::int32_t nextScalar(std::string_view text, std::size_t& i) {
  std::int32_t scalar = 0;
  const std::size_t n = decode(text.substr(i), scalar);
  i += n > 0 ? n : 1;
  return n > 0 ? scalar : 0xFFFD;
}

namespace {

// How many bytes of an invalid sequence at the start of text form one maximal subpart: the
// longest prefix of a well-formed sequence, or one byte when there is none.
std::size_t invalidSpan(std::string_view text) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = b(0);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= static_cast<std::size_t>(need) && i < text.size(); ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
  }
  return i;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = p + bytes.size();
  while (p < end) {
    // Header blocks and JSON texts are nearly always ASCII: skip eight such bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    utf8proc_int32_t scalar;
    utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &scalar);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      out.push_back(bytes[0]);
      bytes.remove_prefix(1);
      continue;
    }
    std::int32_t scalar;
    if (std::size_t n = decode(bytes, scalar)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out += kReplacement;
      bytes.remove_prefix(invalidSpan(bytes));
    }
  }
  return out;
}

bool isWhiteSpace(std::int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:  // space separators, U+00A0 and U+3000 among them
    case UTF8PROC_CATEGORY_ZL:  // U+2028
    case UTF8PROC_CATEGORY_ZP:  // U+2029
      return true;
    default:
      return false;
  }
}

bool isControlOrFormat(std::int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string withoutControlOrFormat(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::string valid = toValidUTF8(text);
  for (std::string_view rest = valid; !rest.empty();) {
    std::int32_t c;
    std::size_t n = decode(rest, c);  // valid: made so above
    if (!isControlOrFormat(c)) kept.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return kept;
}

std::string_view trim(std::string_view text) {
  std::int32_t c;
  while (!text.empty()) {
    std::size_t n = decode(text, c);
    if (n == 0 || !isWhiteSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last scalar.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(text.substr(start), c);
    if (n == 0 || !isWhiteSpace(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // one per scalar…
    if (c >= 0xF0) ++units;           // …and a second for those outside the BMP
  }
  return units;
}

std::string lastCharacters(std::string_view text, std::size_t count) {
  // Offsets where a grapheme cluster begins, found front to back (the rules are stateful).
  std::vector<std::size_t> starts;
  std::int32_t prev = -1, c, state = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text.substr(i), c);
    if (n == 0) n = 1, c = 0xFFFD;
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, c, &state)) starts.push_back(i);
    prev = c;
    i += n;
  }
  if (starts.size() <= count) return std::string(text);
  return std::string(text.substr(starts[starts.size() - count]));
}

}  // namespace vantorel::Text
