// Seams of the pairing store that the store's own tests reach; not for other subsystems.
#pragma once

#include "store/Store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vantorel::Store::detail {

// Fills every byte of out from a secure random source; false when it could not.
using RandomFill = std::function<bool(std::span<std::uint8_t> out)>;

bool systemRandom(std::span<std::uint8_t> out);

// 32 random bytes as 64 lower-case hexadecimal digits; none when fill fails, as no token is
// made from bytes the source did not fill.
std::optional<std::string> makeToken(const RandomFill& fill);

// createPairing with the random source given.
[[nodiscard]] Creation createPairing(const std::string& origin, const std::string& appName,
                                     const RandomFill& fill);

std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace vantorel::Store::detail
