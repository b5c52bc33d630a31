#include "claude/ClaudeLocator.h"

#include "base/Text.h"
#include "claude/Capture.h"
#include "platform/LoginShell.h"
#include "platform/Paths.h"

#include <utf8proc.h>

#include <vector>

namespace vantorel::ClaudeLocator {
namespace {

// Tab and the space separators: the white space within a line.
bool isHorizontalSpace(char32_t cp) {
  return cp == 0x09 || utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool isLineSeparator(char32_t cp) {
  return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

}  // namespace

std::string lastLine(std::string_view output) {
  std::string last;
  auto consider = [&](std::string_view piece) {
    // Trim horizontal space only, code point by code point.
    std::u32string cps;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < piece.size();) {
      offsets.push_back(i);
      cps.push_back(static_cast<char32_t>(Text::nextScalar(piece, i)));
    }
    offsets.push_back(piece.size());
    std::size_t b = 0, e = cps.size();
    while (b < e && isHorizontalSpace(cps[b])) ++b;
    while (e > b && isHorizontalSpace(cps[e - 1])) --e;
    if (b < e) last = std::string(piece.substr(offsets[b], offsets[e] - offsets[b]));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < output.size();) {
    const std::size_t at = i;
    if (isLineSeparator(static_cast<char32_t>(Text::nextScalar(output, i)))) {
      consider(output.substr(start, at - start));
      start = i;
    }
  }
  consider(output.substr(start));
  return last;
}

asio::awaitable<std::optional<std::string>> find(asio::thread_pool& pool, std::string shell,
                                                 Seconds limit) {
  std::vector<std::string> args{"-lc", "command -v claude"};
  auto [ok, output] =
      co_await Proc::capture(pool, std::move(shell), std::move(args), limit, std::nullopt);
  if (!ok) co_return std::nullopt;
  std::string line = lastLine(output);
  if (!line.starts_with('/') || !isExecutableFile(line)) co_return std::nullopt;
  co_return line;
}

asio::awaitable<std::optional<std::string>> find(asio::thread_pool& pool) {
  const std::string home = homeDirectory();
  for (const auto& candidate :
       {home + "/.local/bin/claude", home + "/.claude/local/claude",
        std::string("/opt/homebrew/bin/claude"), std::string("/usr/local/bin/claude")}) {
    if (isExecutableFile(candidate)) co_return candidate;
  }
  co_return co_await find(pool, loginShell(), kShellLookupLimit);
}

}  // namespace vantorel::ClaudeLocator
