#include "http/EventFraming.h"

namespace vantorel {

std::string sseData(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out += "data: ";
  out += json;
  out += "\n\n";
  return out;
}

std::string sseEvent(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  out += "data: ";
  out += json;
  out += "\n\n";
  return out;
}

}  // namespace vantorel
