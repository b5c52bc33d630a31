#include "server/ServerStatus.h"

namespace vantorel {

std::string ServerStatus::describe() const {
  switch (kind) {
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::portInUse:
      return "portInUse(" + std::to_string(port) + ")";
    case Kind::failed: {
      std::string out = "failed(\"";
      for (char c : message) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
  }
  return "starting";
}

}  // namespace vantorel
