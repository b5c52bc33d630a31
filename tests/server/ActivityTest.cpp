// What the desktop is told of runs: the runs going on, the recent ones, and Stop by site.
#include "server/Activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

RunRecord record(const std::string& origin, double seconds) {
  RunRecord r;
  r.origin = origin;
  r.outcome = "ok";
  r.seconds = seconds;
  return r;
}

TEST(Activity, StopReachesOnlyTheRunsOfItsSite) {
  Activity activity;
  std::vector<std::string> stopped;
  auto stopOf = [&](std::string name) { return [&stopped, name] { stopped.push_back(name); }; };
  const auto a = activity.begin("https://a.example", "A", stopOf("a"));
  activity.begin("https://b.example", "B", stopOf("b"));
  activity.begin("https://a.example", "A", stopOf("a2"));

  EXPECT_EQ(activity.stop(std::string("https://none.example")), 0u);
  EXPECT_EQ(activity.stop(std::string("https://a.example")), 2u);
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "a2"}));
  activity.end(a, record("https://a.example", 1));
  EXPECT_EQ(activity.active().size(), 2u) << "a stopped run stays active until it has ended";
  EXPECT_EQ(activity.stop(), 2u);
}

// The recent runs are the last hundred, oldest first; the first ones make room.
TEST(Activity, KeepsTheLastHundredRuns) {
  Activity activity;
  int changes = 0;
  activity.onChange = [&] { ++changes; };
  for (int i = 0; i < 150; ++i)
    activity.end(activity.begin("https://a.example", "A", [] {}), record("https://a.example", i));
  EXPECT_EQ(changes, 300) << "every begin and end is announced";
  const std::vector<RunRecord> recent = activity.recent();
  ASSERT_EQ(recent.size(), Activity::kRecentRuns);
  EXPECT_EQ(recent.front().seconds, 50);
  EXPECT_EQ(recent.back().seconds, 149);
  EXPECT_TRUE(activity.active().empty());
}

}  // namespace
}  // namespace vantorel
