// The error a request handler raises to answer with {"error":{"code":…,"message":…}}, or with
// the error shape of the API its route speaks.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vantorel {

struct HTTPError : std::exception {
  int status;
  std::string code;
  std::string message;
  std::string param;   // the request member at fault, for the APIs whose errors name it
  int retryAfter = 0;  // seconds after which asking again may succeed (Retry-After); 0: none

  HTTPError(int statusCode, std::string errorCode, std::string text, std::string member = {})
      : status(statusCode),
        code(std::move(errorCode)),
        message(std::move(text)),
        param(std::move(member)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace vantorel
