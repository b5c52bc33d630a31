// Every read-modify-write of pairings.json runs alone, whichever process makes it: another
// agent or a `vantorel disconnect` on the same data directory would otherwise rename its own
// version over this one and lose the change. The mutex keeps this Store's threads apart; a
// FileLock on a file of its own (never replaced, unlike pairings.json) keeps every other
// holder apart. When the lock cannot be taken (the lock file cannot be opened, is a symbolic
// link or not a regular file) the operation writes nothing and fails like a failed write.
// Readers take neither: a write waiting for another process's lock, or for its fsync, holds up
// no read.
#pragma once

#include "platform/FileLock.h"
#include "store/PairingsSchema.h"

#include <mutex>
#include <optional>
#include <string>

namespace vantorel {

class WriteLock {
 public:
  // Makes dir (0700) when missing; waits for the lock.
  WriteLock(std::mutex& writers, const std::string& dir);
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Whether the lock is held: without it a write could undo another process's change.
  bool held() const { return lock_.outcome() == FileLock::Outcome::held; }
  // Why it is not held, in the words of a failed write.
  std::string reason() const;

  // Replaces pairings.json with map. Nothing when the new content is on file; otherwise the
  // reason, and the previous file is left in place.
  [[nodiscard]] std::optional<std::string> save(const pairings::Map& map) const;

 private:
  std::lock_guard<std::mutex> guard_;
  std::string dir_;
  FileLock lock_;
};

// "Couldn't write pairings.json: <why>.": how every failed write reads.
std::string cannotWrite(const std::string& why);

// dir, created (0700) when missing and restricted to 0700 again; creation errors surface as
// failed writes.
std::string privateDirectory(std::string dir);

}  // namespace vantorel
