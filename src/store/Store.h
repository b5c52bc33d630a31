// The pairing store: pairings.json in the data directory, tokens and their digests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// One connected site as the menu lists it.
struct PairingInfo {
  std::string origin;
  std::string appName;
  bool operator==(const PairingInfo&) const = default;
};

namespace Store {

using Map = std::map<std::string, nlohmann::json>;  // origin → entry object

std::string dataDir();  // created with mode 0700 on every call
// dataDir() + "/sandbox", created when missing. Throws std::runtime_error when it is not a
// directory of its own (a symbolic link, a file).
std::string sandboxDir();

// Makes a token, stores its digest for origin (replacing an earlier pairing) and returns the
// token. Throws std::runtime_error, storing nothing, when the random source fails or when
// pairings.json cannot be rewritten under its lock (a token whose digest is not on file would
// never work); the message of a failed rewrite is the reason saveLocked gives.
std::string createPairing(const std::string& origin, const std::string& appName);

// The entry of origin when bearer is its token.
std::optional<nlohmann::json> findPaired(std::string_view origin,
                                         const std::optional<std::string>& bearer);

// How a removal ended. A failed one left pairings.json as it was, and reason says why in a
// sentence for a person: "Couldn't write pairings.json: No space left on device."
struct Removal {
  enum Outcome { removed, notPaired, failed };
  Outcome outcome;
  std::string reason;  // set for failed only
  bool operator==(const Removal&) const = default;
};

[[nodiscard]] Removal removePairing(const std::string& origin);
[[nodiscard]] Removal removeAllPairings();  // removed, also when nothing was paired; or failed
std::vector<PairingInfo> list();

// The functions above also hold an flock on pairings.lock around each read-modify-write, so
// that other processes on the same data directory do not lose their changes; a caller that
// rewrites the file through lock() and saveLocked() keeps out only this process's threads.
std::mutex& lock();  // process-wide, not recursive
Map loadLocked();    // caller holds lock()
// Caller holds lock(). An atomic rewrite: nothing when the new content is on file, otherwise
// the reason, in the words of Removal::reason, and the previous file is left in place.
[[nodiscard]] std::optional<std::string> saveLocked(const Map& map);

}  // namespace Store

std::string sha256Hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text);
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vantorel
