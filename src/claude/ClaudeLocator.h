// Finding the Claude Code executable.
#pragma once

#include "platform/Child.h"

#include <asio.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::ClaudeLocator {

// How long the login shell may take to name the executable.
inline constexpr Seconds kShellLookupLimit{5.0};

// The install locations first, then the login shell of the platform layer.
asio::awaitable<std::optional<std::string>> find(asio::thread_pool& pool);

// The lookup through a login shell alone: shell -lc "command -v claude".
asio::awaitable<std::optional<std::string>> find(asio::thread_pool& pool, std::string shell,
                                                 Seconds limit);
// The last line of a shell's output that is not empty once trimmed of horizontal space.
std::string lastLine(std::string_view output);

}  // namespace vantorel::ClaudeLocator
