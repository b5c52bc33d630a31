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

  HTTPError(int statusCode, std::string errorCode, std::string text)
      : status(statusCode), code(std::move(errorCode)), message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace vantorel
