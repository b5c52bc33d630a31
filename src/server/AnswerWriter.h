// How a run's events become an answer in the shape of one API. Pure: it returns the bytes and
// the caller sends them, so the shapes are tested without sockets.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantorel {

class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;

  // Streamed: the events before the run's first one.
  virtual std::string opening() = 0;
  // Streamed: what one run event ("delta", "limit", "done", "error"; data parsed) adds to the
  // stream; after "done" and "error" the stream is complete.
  virtual std::string event(std::string_view name, const nlohmann::json& data) = 0;
  // Not streamed: the body of the answer to a run that ended with "done".
  virtual std::string single(const nlohmann::json& done) = 0;
};

}  // namespace vantorel
