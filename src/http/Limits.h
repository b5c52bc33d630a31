// The limits of one request, named once for the reader, the connection and their tests.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantorel {

// The most bytes taken from the socket in one read.
inline constexpr std::size_t kMaxRead = 65536;
// The header block, request line included, without the blank line that ends it.
inline constexpr std::size_t kMaxHeaderBlock = 32768;
// A declared body past this is not read, the request being marked oversize, unless the
// request handler admits a larger one for that request (RequestHandler::admitBody).
inline constexpr std::size_t kMaxBody = 262144;
// The largest body a handler may admit (images in a paired page's prompt).
inline constexpr std::size_t kMaxLargeBody = 32 * 1024 * 1024;
// The most bytes of admitted large bodies that the agent holds at once, across every
// connection, from the admission until the last copy of the request goes; one site may hold a
// third of them.
inline constexpr std::size_t kMaxBufferedBodies = 96 * 1024 * 1024;
// The most bytes that connections buffer, beyond their first read buffer, of requests not yet
// handed on (so not yet known to come from a paired page): room for 128 bodies of kMaxBody at
// once. A request that would need more is answered 503 busy.
inline constexpr std::size_t kMaxArrivingBytes = 32 * 1024 * 1024;
// The most connections whose request has not arrived yet; the oldest of them is answered 503
// busy and closed when another is accepted. 1024 idle peers hold about 10 MB.
inline constexpr std::size_t kMaxWaitingConnections = 1024;

// How long a connection may take, from its acceptance, to deliver a complete request (header
// block and body); past it the agent answers 408 request_timeout and closes. Idle and
// half-sent connections would otherwise hold a descriptor for as long as their peer likes.
inline constexpr std::chrono::steady_clock::duration kRequestDeadline = std::chrono::seconds(10);
// A request whose large body was admitted has this long from the admission to deliver it: 32 MB
// at little more than half a megabyte a second, far below what loopback carries. A body that
// stops arriving for the request deadline is dropped then, as any other request is.
inline constexpr std::chrono::steady_clock::duration kLargeBodyDeadline = std::chrono::seconds(60);

}  // namespace vantorel
