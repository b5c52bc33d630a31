// The limits of one request, named once for the reader, the connection and their tests.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantorel {

// The most bytes taken from the socket in one read.
inline constexpr std::size_t kMaxRead = 65536;
// The header block, request line included, without the blank line that ends it.
inline constexpr std::size_t kMaxHeaderBlock = 32768;
// A declared body past this is not read; the request is marked oversize.
inline constexpr std::size_t kMaxBody = 262144;

// How long a connection may take, from its acceptance, to deliver a complete request (header
// block and body); past it the agent answers 408 request_timeout and closes. Idle and
// half-sent connections would otherwise hold a descriptor for as long as their peer likes.
inline constexpr std::chrono::steady_clock::duration kRequestDeadline = std::chrono::seconds(10);

}  // namespace vantorel
