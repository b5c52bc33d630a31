// Seams of the pairing store that the store's own tests reach; not for other subsystems.
#pragma once

#include "store/Store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vantorel::store_detail {

// 32 random bytes as 64 lower-case hexadecimal digits; none when fill fails, as no token is
// made from bytes the source did not fill.
std::optional<std::string> makeToken(const RandomFill& fill);

std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace vantorel::store_detail
