// What the listener reports through VantorelServer::onStatus.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vantorel {

struct ServerStatus {
  enum class Kind { starting, running, portInUse, failed };
  Kind kind = Kind::starting;
  std::uint16_t port = 0;  // portInUse only
  std::string message;     // failed only

  static ServerStatus starting() { return {}; }
  static ServerStatus running() { return {Kind::running, 0, {}}; }
  static ServerStatus portInUse(std::uint16_t p) { return {Kind::portInUse, p, {}}; }
  static ServerStatus failed(std::string m) { return {Kind::failed, 0, std::move(m)}; }

  bool operator==(const ServerStatus&) const = default;

  // The case name, with the port or the quoted message: running, portInUse(47821),
  // failed("Vantorel couldn't start: …").
  std::string describe() const;
};

}  // namespace vantorel
