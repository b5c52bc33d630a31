// Pairings as tests store and compare them.
#pragma once

#include "store/Store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

// The pairings of the data directory the environment names now ($VANTOREL_HOME), as another
// agent on it would see them.
inline Store currentStore() {
  return Store(Store::defaultDataDir());
}

// A pairing a test starts from: its token. A failed write fails the test and gives "".
inline std::string storePairing(const std::string& origin, const std::string& appName) {
  Store::Creation created = currentStore().createPairing(origin, appName);
  EXPECT_TRUE(created.token) << created.reason;
  return created.token.value_or("");
}

// Origin and name of each pairing, in order: what a person sees of a list whose pairing
// times are those of the test run.
using Sites = std::vector<std::pair<std::string, std::string>>;

inline Sites sitesOf(const std::vector<PairingInfo>& pairings) {
  Sites out;
  for (const PairingInfo& p : pairings) out.emplace_back(p.origin, p.appName);
  return out;
}

}  // namespace vantorel::test
