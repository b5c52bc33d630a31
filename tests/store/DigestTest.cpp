#include "store/Store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DigestCase {
  std::string name;
  std::string text;
  std::string hex;
};

class Sha256Hex : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Hex, MatchesStandardTestVectors) {
  EXPECT_EQ(sha256Hex(GetParam().text), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Hex,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Bytes after a NUL count: the text is hashed by its length, not as a C string.
        DigestCase{"EmbeddedNul", std::string("a\0b", 3),
                   "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"}),
    [](const auto& test) { return std::string(test.param.name); });

struct HexCase {
  std::string name;
  std::string text;
  std::optional<Bytes> bytes;
};

class HexToBytes : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToBytes, DecodesPairsOrRejects) {
  EXPECT_EQ(hexToBytes(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexToBytes,
    ::testing::Values(
        HexCase{"Lower", "0a", Bytes{10}}, HexCase{"Upper", "0A", Bytes{10}},
        HexCase{"Empty", "", Bytes{}}, HexCase{"Mixed", "00ff7F10", Bytes{0x00, 0xff, 0x7f, 0x10}},
        HexCase{"OddLength", "abc", std::nullopt}, HexCase{"BadSecond", "0g", std::nullopt},
        HexCase{"BadFirst", "g0", std::nullopt}, HexCase{"LeadingSpace", " 0", std::nullopt},
        HexCase{"Sign", "+1", std::nullopt}, HexCase{"Prefix", "0x", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

struct EqualCase {
  const char* name;
  Bytes a;
  Bytes b;
  bool equal;
};

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

Bytes withByte(Bytes bytes, std::size_t index, std::uint8_t value) {
  bytes[index] = value;
  return bytes;
}

void PrintTo(const EqualCase& c, std::ostream* os) {
  *os << c.name;
}

class ConstantTimeEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(ConstantTimeEqual, ComparesWholeSequences) {
  EXPECT_EQ(constantTimeEqual(GetParam().a, GetParam().b), GetParam().equal);
  EXPECT_EQ(constantTimeEqual(GetParam().b, GetParam().a), GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantTimeEqual,
    ::testing::Values(
        EqualCase{"Equal", filled(32, 0x5a), filled(32, 0x5a), true},
        EqualCase{"FirstByte", filled(32, 0x5a), withByte(filled(32, 0x5a), 0, 0x5b), false},
        EqualCase{"LastByte", filled(32, 0x5a), withByte(filled(32, 0x5a), 31, 0xda), false},
        EqualCase{"Lengths31And32", filled(31, 0), filled(32, 0), false},
        EqualCase{"BothEmpty", Bytes{}, Bytes{}, true},
        EqualCase{"EmptyAndOne", Bytes{}, Bytes{0}, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vantorel
