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
  std::string name;
  json value;
  std::string text;
};

class JValue : public ::testing::TestWithParam<Case> {};

TEST_P(JValue, WritesCompactText) {
  EXPECT_EQ(J::value(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JValue,
    ::testing::Values(
        Case{"Escapes", "q\"b\\t\tn\n", R"("q\"b\\t\tn\n")"}, Case{"SlashKept", "a/b", R"("a/b")"},
        Case{"UTF8Kept", "\xc3\xa9", "\"\xc3\xa9\""},
        Case{"ControlCharacters", std::string("\x01\x08\x0c\r\x1f\x7f", 6),
             "\"\\u0001\\b\\f\\r\\u001f\x7f\""},
        Case{"True", true, "true"}, Case{"False", false, "false"}, Case{"Null", nullptr, "null"},
        Case{"Negative", -42, "-42"},
        Case{"LargestUnsigned", json(18446744073709551615ull), "18446744073709551615"},
        Case{"Fraction", 0.5, "0.5"},
        Case{"Array", json::array({1, "x", json::array()}), R"([1,"x",[]])"},
        Case{"Nested", json::parse(R"({"b":{"c":[null]}})"), R"({"b":{"c":[null]}})"},
        Case{"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
        Case{"Binary", json::binary({1, 2}), "null"},
        Case{"InvalidUTF8", std::string("\xff"), "null"},
        // Line and paragraph separators are escaped; their neighbours are not.
        Case{"LineSeparators", "a\u2028b\u2029c\u2027\u202a", "\"a\\u2028b\\u2029c\u2027\u202a\""},
        Case{"TruncatedUTF8", std::string("\xe2\x80"), "null"}),
    [](const auto& test) { return std::string(test.param.name); });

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
