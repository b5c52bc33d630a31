// Locale-free ASCII classes, for the grammars of HTTP, origins and base64.
#pragma once

namespace vantorel::Ascii {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
inline bool isLetter(char c) {
  return isLower(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace vantorel::Ascii
