// The pairing store: pairings.json in the data directory, tokens and their digests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// One connected site as pairings.json has it.
struct PairingInfo {
  std::string origin;
  std::string appName;                        // "" when missing or not a string
  std::optional<std::string> createdAt = {};  // as written (UTC, ISO 8601); none when missing
  // What the site did with the user's plan; an entry without these was never used.
  std::optional<std::string> lastUsedAt = {};  // when its last run ended (UTC, ISO 8601)
  std::int64_t runs = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  bool operator==(const PairingInfo&) const = default;
};

// One ended run, as the site's history counts it.
struct RunUse {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
};

// Fills every byte of out from a secure random source; false when it could not.
using RandomFill = std::function<bool(std::span<std::uint8_t> out)>;

// The pairings of one data directory. Every read sees pairings.json as it is on disk at that
// moment, whichever process wrote it last. A file that is missing, unreadable or not a JSON
// object reads as no pairings.
//
// Every write is a read-modify-write under a lock that keeps out this process's other threads
// and other processes on the same data directory (a FileLock on pairings.lock; a write that
// cannot take it writes nothing), and replaces the file atomically. A write returns how it
// ended; nothing is thrown. A failed one left pairings.json as it was, and its reason says why
// in a sentence for a person: "Couldn't write pairings.json: No space left on device."
//
// Thread-safe. Made once by the program's entry point and passed down; another Store on the
// same directory (another process, or a test's) behaves like another agent.
class Store {
 public:
  // $VANTOREL_HOME, else ~/.vantorel; nothing is created.
  static std::string defaultDataDir();

  // fill is the secure random source of the tokens; tests give a failing one.
  explicit Store(std::string dataDir, RandomFill fill = systemRandom);
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  struct Creation {
    std::optional<std::string> token;  // set exactly when the token's digest is on file
    std::string reason;                // set for a failure only
  };

  // Makes a token and stores its digest for origin, replacing an earlier pairing. Fails,
  // storing nothing, when the random source fails or pairings.json cannot be rewritten: a token
  // whose digest is not on file would be handed out and then refused.
  [[nodiscard]] Creation createPairing(const std::string& origin, const std::string& appName);

  struct Removal {
    enum Outcome { removed, notPaired, failed };
    Outcome outcome;
    std::string reason;  // set for failed only
    bool operator==(const Removal&) const = default;
  };

  [[nodiscard]] Removal removePairing(const std::string& origin);

  // Counts one ended run in origin's history: one more run, its tokens, and now as its
  // lastUsedAt. Nothing when origin is no longer paired (removed while its run went on).
  // Returns the reason when the write failed.
  std::optional<std::string> recordUse(const std::string& origin, RunUse use);
  [[nodiscard]] Removal removeAllPairings();  // removed, also when nothing was paired; or failed

  // The pairing of origin when bearer is its token.
  std::optional<PairingInfo> findPaired(std::string_view origin,
                                        const std::optional<std::string>& bearer);

  // findPaired(...).has_value() when that is known without waiting: the copy parsed earlier is
  // the file as it is now (one stat tells) and no other thread is using it. None otherwise: ask
  // findPaired on a thread that may wait.
  std::optional<bool> pairedAtOnce(std::string_view origin,
                                   const std::optional<std::string>& bearer);

  // Every pairing, by name lower-cased scalar by scalar, then by origin.
  std::vector<PairingInfo> list();

  // Both are created with mode 0700 when missing; dataDir() is restricted to 0700 again on
  // every call and every write. Reads create nothing.
  std::string dataDir() const;
  // dataDir() + "/sandbox"; an existing one keeps its mode. Not a write of the pairings: it
  // throws std::runtime_error when it is not a directory of its own (a symbolic link, a file),
  // as the run that asked for it cannot start.
  std::string sandboxDir() const;

  static bool systemRandom(std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text);
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vantorel
