#include "base/Text.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(Text, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(Text::toValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(Text::toValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(Text::toValidUTF8("\xe2\x82z"), "\xEF\xBF\xBDz");            // truncated: one
  EXPECT_EQ(Text::toValidUTF8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // stray: one each
  EXPECT_EQ(Text::toValidUTF8("\xed\xa0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(Text::toValidUTF8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (int c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2028, 0x2029, 0x3000})
    EXPECT_TRUE(Text::isWhiteSpace(c)) << std::hex << c;
  for (int c : {0x00, 0x1F, 0x41, 0x200B, 0xFEFF, 0x180E})
    EXPECT_FALSE(Text::isWhiteSpace(c)) << std::hex << c;
  EXPECT_EQ(Text::trim("\xe3\x80\x80 \t a b\r\n\xc2\x85"), "a b");
  EXPECT_EQ(Text::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(Text::trim(" \n "), "");
}

TEST(Text, DropsControlAndFormatCharactersAndSeparators) {
  struct Case {
    const char* name;
    std::string text, kept;
  } cases[] = {
      {"RightToLeftOverride", "evil\u202Etxt.exe", "eviltxt.exe"},
      {"Isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"ZeroWidthSpace", "\u200BNotes\u200B", "Notes"},
      {"LineSeparator", "A\u2028B", "AB"},
      {"ParagraphSeparator", "A\u2029B", "AB"},
      {"OtherFormat", "so\u00ADft\u200D\uFEFF\U000E0041", "soft"},  // shy, ZWJ, BOM, tag
      {"Controls", std::string("a\0\t\n\x1b\x7f", 6) + "\u0085\u009Fb", "ab"},
      {"OnlyInvisible", "\u200B\u2028\u202E", ""},
      {"VisibleKept", "\u00A0caf\u00E9 e\u0301 \U0001F600\uFE0F",
       "\u00A0caf\u00E9 e\u0301 \U0001F600\uFE0F"},
      {"InvalidBecomesReplacement",
       "a\xff"
       "b",
       "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text::withoutControlOrFormat(c.text), c.kept) << c.name;
  EXPECT_TRUE(Text::isControlOrFormat(0x202E));
  EXPECT_FALSE(Text::isControlOrFormat(0x20));
}

TEST(Text, CountsUTF16Units) {
  EXPECT_EQ(Text::utf16Length(""), 0u);
  EXPECT_EQ(Text::utf16Length("abc"), 3u);
  EXPECT_EQ(Text::utf16Length("\xc3\xa9\xe2\x82\xac"), 2u);
  EXPECT_EQ(Text::utf16Length("\xf0\x9f\x98\x80"), 2u);  // outside the BMP
}

TEST(Text, KeepsLastGraphemeClusters) {
  EXPECT_EQ(Text::lastCharacters("hello", 3), "llo");
  EXPECT_EQ(Text::lastCharacters("hi", 3), "hi");
  // e + combining acute, and a family emoji joined by ZWJ, each count as one character.
  EXPECT_EQ(Text::lastCharacters("xe\xcc\x81", 1), "e\xcc\x81");
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  EXPECT_EQ(Text::lastCharacters("ab" + family, 2), "b" + family);
  EXPECT_EQ(Text::lastCharacters("a\r\nb", 2), "\r\nb");
}

}  // namespace
}  // namespace vantorel
