// One end of a pipe to a child, read and written asynchronously on an executor. On the Unix
// layers it is Asio's stream descriptor over the end that Child::spawn returned; another
// system's layer gives its own type with the same reads and writes.
#pragma once

#include <asio.hpp>

namespace vantorel {

using PipeStream = asio::posix::stream_descriptor;

}  // namespace vantorel
