#include "http/Response.h"

namespace vantorel {

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += statusText(status);
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void appendCors(std::string& out, std::string_view origin, std::string_view allowHeaders) {
  appendHeader(out, "Access-Control-Allow-Origin", origin);
  appendHeader(out, "Vary", "Origin");
  appendHeader(out, "Access-Control-Allow-Headers", allowHeaders);
  appendHeader(out, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  appendHeader(out, "Access-Control-Allow-Private-Network", "true");
}

}  // namespace vantorel
