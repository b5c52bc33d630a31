#include "base/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace vantorel {
namespace {

TEST(Log, StampsTheTimeInUtcAndTheLevel) {
  using namespace std::chrono;
  // 2026-01-31 09:15:02.345 UTC
  const system_clock::time_point at =
      sys_days{year{2026} / 1 / 31} + hours{9} + minutes{15} + seconds{2} + milliseconds{345};
  EXPECT_EQ(Log::format(Log::Level::info, "Paired Notes (https://notes.example)", at),
            "2026-01-31T09:15:02.345Z info Paired Notes (https://notes.example)\n");
  EXPECT_EQ(Log::format(Log::Level::warning, "x", sys_days{year{1999} / 12 / 31}),
            "1999-12-31T00:00:00.000Z warning x\n");
  EXPECT_EQ(Log::format(Log::Level::error, "", at), "2026-01-31T09:15:02.345Z error \n");
}

TEST(Log, WritesWholeLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  Log::info("one");
  Log::error("two");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\S+Z info one\n\S+Z error two\n)")))
      << written;
}

}  // namespace
}  // namespace vantorel
