// Running a program to its end and keeping what it wrote: the version and sign-in probes and
// the login shell's lookup of Claude Code. Also the PATH that every child of ours gets.
#pragma once

#include "platform/Child.h"

#include <asio.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::Proc {

// The PATH every child of ours gets.
std::string childPATH(const std::optional<std::string>& claudePath);

// Runs exe to its end under a time limit, on a strand of the pool; true only for exit status
// 0 within the limit. Standard output is returned with invalid UTF-8 replaced.
asio::awaitable<std::pair<bool, std::string>> capture(asio::thread_pool& pool, std::string exe,
                                                      std::vector<std::string> args,
                                                      Seconds timeout,
                                                      std::optional<std::string> claudePath,
                                                      Seconds grace = kKillGrace);

}  // namespace vantorel::Proc
