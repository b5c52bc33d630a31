#include "store/Store.h"
#include "store/StoreDetail.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vantorel {

std::string store_detail::lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
  return store_detail::lowerHex({digest, length});
}

std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The length is no secret: both sides are digests of 32 bytes.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp ORs a[i] ^ b[i] of every index into one accumulator and tests it only after
  // the last byte. On x86-64 and AArch64 it is written in assembly, and its portable C form reads
  // through volatile pointers, so no compiler can see a loop it could end at the first
  // difference: the work depends on the length alone.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantorel
