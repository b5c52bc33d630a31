#include "base/J.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using nlohmann::json;

TEST(J, ObjectKeepsOrderAndDuplicates) {
  EXPECT_EQ(J::object({{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(J::object({}), "{}");
  EXPECT_EQ(J::object({{"z", 1}, {"a", nullptr}, {"z", "x"}}), R"({"z":1,"a":null,"z":"x"})");
  EXPECT_EQ(J::object({{"error", json::parse(R"({"code":"bad_request"})")}}),
            R"({"error":{"code":"bad_request"}})");
}

struct Case {
  json value;
  std::string text;
};

class JValue : public ::testing::TestWithParam<Case> {};

TEST_P(JValue, WritesCompactText) {
  EXPECT_EQ(J::value(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JValue,
    ::testing::Values(Case{"q\"b\\t\tn\n", R"("q\"b\\t\tn\n")"}, Case{"a/b", R"("a/b")"},
                      Case{"\xc3\xa9", "\"\xc3\xa9\""},
                      Case{std::string("\x01\x08\x0c\r\x1f\x7f", 6),
                           "\"\\u0001\\b\\f\\r\\u001f\x7f\""},
                      Case{true, "true"}, Case{false, "false"}, Case{nullptr, "null"},
                      Case{-42, "-42"}, Case{json(18446744073709551615ull), "18446744073709551615"},
                      Case{0.5, "0.5"}, Case{json::array({1, "x", json::array()}), R"([1,"x",[]])"},
                      Case{json::parse(R"({"b":{"c":[null]}})"), R"({"b":{"c":[null]}})"},
                      Case{std::numeric_limits<double>::quiet_NaN(), "null"},
                      Case{json::binary({1, 2}), "null"}, Case{std::string("\xff"), "null"},
                      // Line and paragraph separators are escaped; their neighbours are not.
                      Case{"a\u2028b\u2029c\u2027\u202a", "\"a\\u2028b\\u2029c\u2027\u202a\""},
                      Case{std::string("\xe2\x80"), "null"}));

TEST(J, KeysAreEscapedAndUnwritableMembersBecomeNull) {
  EXPECT_EQ(J::object({{"a\"b", 1}}), R"({"a\"b":1})");
  EXPECT_EQ(J::object({{"bad", std::string("\xc3")}, {"ok", 1}}), R"({"bad":null,"ok":1})");
}

TEST(J, FloatsReadBack) {
  for (double d : {0.1, 1e300, -2.5e-7, 3.0}) {
    EXPECT_EQ(json::parse(J::value(d)).get<double>(), d);
  }
}

}  // namespace
}  // namespace vantorel
