// The error a request handler raises to answer with {"error":{"code":…,"message":…}}.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vantorel {

struct HTTPError : std::exception {
  int status;
  std::string code;
  std::string message;

  HTTPError(int status, std::string code, std::string message)
      : status(status), code(std::move(code)), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace vantorel
