// The request reader, free of sockets so that benchmarks and the fuzz target reach it.
#pragma once

#include "http/Request.h"

#include <cstddef>
#include <string_view>

namespace vantorel {

// Reads one request out of the bytes received so far. Call parse() again with the same bytes
// plus whatever arrived since: the answer is that of a fresh parse of all of them from offset
// 0, but the header block is searched and parsed only once.
class RequestReader {
 public:
  enum class Outcome {
    needMore,  // no complete header block yet
    needBody,  // header block read; the body is still incomplete
    ready,     // request() holds the request (oversize ones without a body)
    failed,    // error() holds the message of the 400 bad_request answer
  };

  Outcome parse(std::string_view received);

  Request& request() { return request_; }
  const char* error() const { return error_; }
  // The request asked for "100 Continue" before sending its body.
  bool expectsContinue() const { return expectsContinue_; }
  // How many bytes the complete request takes (header block, blank line and body); known
  // once the header block has been read.
  std::size_t wanted() const { return bodyStart_ + length_; }
  // The Content-Length of the header block read (0 without one).
  std::size_t declaredLength() const { return length_; }
  // Reads the body of a request found oversize after all, its length having been admitted:
  // parse() then waits for it as for any other.
  void allowBody() { request_.oversize = false; }

 private:
  Outcome fail(const char* message);
  const char* parseHead(std::string_view block);

  Request request_;
  const char* error_ = nullptr;
  std::size_t searched_ = 0;  // bytes already searched for the blank line
  std::size_t bodyStart_ = 0;
  std::size_t length_ = 0;
  bool headRead_ = false;
  bool expectsContinue_ = false;
};

}  // namespace vantorel
