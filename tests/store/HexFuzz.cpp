// libFuzzer target for the hex reader of stored digests; built and run by tests/run-fuzz.sh.
// A text is read exactly when it is an even number of hex digits, and then the bytes written
// back give the same digits; the comparison of two byte strings agrees with memcmp.
#include "store/Store.h"
#include "store/StoreDetail.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool hex =
      text.size() % 2 == 0 &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
  auto bytes = vantorel::hexToBytes(text);
  if (bytes.has_value() != hex) std::abort();
  if (bytes) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (vantorel::store_detail::lowerHex(*bytes) != lower) std::abort();
  }
  const std::size_t half = size / 2;
  std::span<const std::uint8_t> a(data, half), b(data + half, half);
  if (vantorel::constantTimeEqual(a, b) != (std::memcmp(a.data(), b.data(), half) == 0)) {
    std::abort();
  }
  return 0;
}
