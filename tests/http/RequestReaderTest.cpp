// The request reader as a pure function: what it makes of a complete set of received bytes.
#include "http/RequestReader.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using namespace std::string_literals;
using Outcome = RequestReader::Outcome;
using Headers = std::map<std::string, std::string>;

struct Parsed {
  std::string name;
  std::string bytes;
  std::string method, path;
  Headers headers = {};
  std::string body = {};
};

class ParsesRequest : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParsesRequest, IntoItsParts) {
  const auto& c = GetParam();
  RequestReader reader;
  ASSERT_EQ(reader.parse(c.bytes), Outcome::ready) << reader.error();
  const Request& r = reader.request();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.headers, c.headers);
  EXPECT_EQ(r.body, c.body);
  EXPECT_FALSE(r.oversize);
}

INSTANTIATE_TEST_SUITE_P(
    RequestReader, ParsesRequest,
    ::testing::Values(
        Parsed{"QueryDropped", "GET /v1/status?x=1&y=?2 HTTP/1.1\r\n\r\n", "GET", "/v1/status"},
        Parsed{"EmptyQuery", "GET /? HTTP/1.1\r\n\r\n", "GET", "/"},
        Parsed{"NoPercentDecoding", "GET /a%20b HTTP/1.1\r\n\r\n", "GET", "/a%20b"},
        Parsed{"Http10",
               "DELETE /v1/pair HTTP/1.0\r\nHost: x\r\n\r\n",
               "DELETE",
               "/v1/pair",
               {{"host", "x"}}},
        Parsed{"NamesLowerCasedValuesTrimmed",
               "GET / HTTP/1.1\r\nX-Thing: \t a b \t\r\nEmpty:\r\n\r\n",
               "GET",
               "/",
               {{"x-thing", "a b"}, {"empty", ""}}},
        Parsed{"RepeatsJoinedInArrivalOrder",
               "GET / HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept: b\r\nACCEPT: c\r\n\r\n",
               "GET",
               "/",
               {{"accept", "a, b, c"}, {"x", "1"}}},
        Parsed{"InnerTabAndUTF8InValue",
               "GET / HTTP/1.1\r\nX: a\tb \xc3\xa9\xe2\x80\xa6\r\n\r\n",
               "GET",
               "/",
               {{"x", "a\tb \xc3\xa9\xe2\x80\xa6"}}},
        Parsed{"ValueKeepsColons",
               "GET / HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n\r\n",
               "GET",
               "/",
               {{"host", "127.0.0.1:47821"}}},
        Parsed{"BodyOfContentLength",
               "POST /v1/ask HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
               "POST",
               "/v1/ask",
               {{"content-length", "5"}},
               "hello"},
        Parsed{"BytesPastTheBodyIgnored",
               "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n",
               "POST",
               "/",
               {{"content-length", "2"}},
               "ok"},
        Parsed{"SameContentLengthTwice",
               "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
               "POST",
               "/",
               {{"content-length", "1"}},
               "x"},
        Parsed{"ContentLengthTrimmedWithLeadingZeros",
               "POST / HTTP/1.1\r\nContent-Length:  002 \r\n\r\nab",
               "POST",
               "/",
               {{"content-length", "002"}},
               "ab"},
        Parsed{"ZeroLengthBody",
               "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
               "POST",
               "/",
               {{"content-length", "0"}}},
        Parsed{"BinaryBody",
               "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\0\xff\r"s,
               "POST",
               "/",
               {{"content-length", "3"}},
               "\0\xff\r"s}),
    [](const auto& test) { return test.param.name; });

struct Fault {
  std::string name;
  std::string bytes;
  std::string message;
};

class RejectsRequest : public ::testing::TestWithParam<Fault> {};

TEST_P(RejectsRequest, WithItsMessage) {
  RequestReader reader;
  ASSERT_EQ(reader.parse(GetParam().bytes), Outcome::failed);
  EXPECT_STREQ(reader.error(), GetParam().message.c_str());
}

const std::string kLine = "Malformed request line.";
const std::string kHeader = "Malformed header.";
const std::string kValue = "Malformed header value.";
const std::string kLength = "Invalid Content-Length.";
const std::string kBareLF = "Lines must end with CRLF.";

INSTANTIATE_TEST_SUITE_P(
    RequestReader, RejectsRequest,
    ::testing::Values(
        Fault{"InvalidUTF8", "GET / HTTP/1.1\r\nX: \xc3(\r\n\r\n", "Malformed request."},
        Fault{"EncodedSurrogate", "GET / HTTP/1.1\r\nX: \xed\xa0\x80\r\n\r\n",
              "Malformed request."},
        Fault{"InvalidUTF8BeforeBadLine", "get / HTTP/1.1\xff\r\n\r\n", "Malformed request."},
        Fault{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", kLine},
        Fault{"DigitInMethod", "G3T / HTTP/1.1\r\n\r\n", kLine},
        Fault{"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n", kLine},
        Fault{"TrailingSpace", "GET / HTTP/1.1 \r\n\r\n", kLine},
        Fault{"LeadingSpace", " GET / HTTP/1.1\r\n\r\n", kLine},
        Fault{"TwoPieces", "GET /\r\n\r\n", kLine},
        Fault{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\n\r\n", kLine},
        Fault{"AbsoluteTarget", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", kLine},
        Fault{"Version2", "GET / HTTP/2.0\r\n\r\n", kLine},
        Fault{"LowerCaseVersion", "GET / http/1.1\r\n\r\n", kLine},
        Fault{"EmptyBlock", "\r\n\r\n", kLine},
        Fault{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", kHeader},
        Fault{"LeadingColon", "GET / HTTP/1.1\r\n: x\r\n\r\n", kHeader},
        Fault{"NoColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", kHeader},
        Fault{"FoldedWithSpace", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", kHeader},
        Fault{"FoldedWithTab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", kHeader},
        Fault{"NonASCIIName", "GET / HTTP/1.1\r\nX\xc3\xa9: a\r\n\r\n", kHeader},
        Fault{"BareLFInValue", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", kBareLF},
        Fault{"BareLFEndsRequestLine", "GET / HTTP/1.1\nHost: x\r\n\r\n", kBareLF},
        Fault{"BareLFsOnly", "GET / HTTP/1.1\nHost: x\n\n", kBareLF},
        Fault{"BareLFFirst", "\n", kBareLF},
        // Still waiting for the blank line, yet already refused.
        Fault{"BareLFBeforeTheBlockEnds", "GET / HTTP/1.1\r\nHost: x\n", kBareLF},
        // Checked before the decoding: the answer must not depend on where a read ends.
        Fault{"BareLFBeforeInvalidUTF8", "GET / HTTP/1.1\r\nX: a\nY: \xff\r\n\r\n", kBareLF},
        Fault{"NULInValue", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, kValue},
        Fault{"DELInValue", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", kValue},
        Fault{"HeaderFaultBeforeLaterValueFault", "GET / HTTP/1.1\r\nX\r\nY: \x01\r\n\r\n",
              kHeader},
        Fault{"ConflictingLengthsAsText",
              "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
              "Conflicting Content-Length."},
        Fault{"TransferEncoding",
              "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: identity\r\n\r\nx",
              "Transfer-Encoding is not supported."},
        Fault{"SignedLength", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", kLength},
        Fault{"InnerSpaceLength", "POST / HTTP/1.1\r\nContent-Length: 1 0\r\n\r\n", kLength},
        Fault{"HexLength", "POST / HTTP/1.1\r\nContent-Length: 0x1\r\n\r\n", kLength},
        Fault{"EmptyLength", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", kLength},
        Fault{"TwelveDigitLength", "POST / HTTP/1.1\r\nContent-Length: 000000000001\r\n\r\n",
              kLength},
        Fault{"ArabicIndicDigitLength", "POST / HTTP/1.1\r\nContent-Length: \xd9\xa1\r\n\r\n",
              kLength}),
    [](const auto& test) { return test.param.name; });

std::string headOfLength(std::size_t terminatorAt) {
  std::string head = "GET / HTTP/1.1\r\nX: ";
  head.append(terminatorAt - head.size(), 'a');
  return head + "\r\n\r\n";
}

TEST(RequestReader, HeaderBlockLimitIsOnTheTerminatorOffset) {
  RequestReader atLimit;
  EXPECT_EQ(atLimit.parse(headOfLength(32768)), Outcome::ready);

  RequestReader pastLimit;
  EXPECT_EQ(pastLimit.parse(headOfLength(32769)), Outcome::failed);
  EXPECT_STREQ(pastLimit.error(), "Request headers too large.");

  std::string unterminated = headOfLength(40000).substr(0, 32768);
  RequestReader waiting;
  EXPECT_EQ(waiting.parse(unterminated), Outcome::needMore);
  EXPECT_EQ(waiting.parse(unterminated + "a"), Outcome::failed);
  EXPECT_STREQ(waiting.error(), "Request headers too large.");
}

TEST(RequestReader, BodyLimitMakesTheRequestOversize) {
  RequestReader atLimit;
  EXPECT_EQ(atLimit.parse("POST / HTTP/1.1\r\nContent-Length: 262144\r\n\r\n"), Outcome::needBody);

  for (std::string length : {"262145", "99999999999"}) {
    RequestReader over;
    EXPECT_EQ(over.parse("POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\nabc"),
              Outcome::ready);
    EXPECT_TRUE(over.request().oversize);
    EXPECT_EQ(over.request().body, "");
    EXPECT_FALSE(over.expectsContinue());
    // Bytes arriving after the answer was decided do not turn it back into a wait.
    EXPECT_EQ(over.parse("POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\nabcdef"),
              Outcome::ready);
  }
}

// Fed the request one byte more at a time, the reader waits until the last byte and then
// gives what a single parse gives, wherever the terminator was split.
TEST(RequestReader, IncrementalFeedingMatchesOneParse) {
  const std::string bytes =
      "POST /v1/ask?q HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-CONTINUE\r\n"
      "Content-Length: 4\r\n\r\nbody";
  const std::size_t bodyStart = bytes.size() - 4;
  RequestReader reader;
  for (std::size_t n = 1; n < bytes.size(); ++n) {
    auto outcome = reader.parse(std::string_view(bytes).substr(0, n));
    ASSERT_EQ(outcome, n < bodyStart ? Outcome::needMore : Outcome::needBody) << n;
  }
  EXPECT_TRUE(reader.expectsContinue());
  ASSERT_EQ(reader.parse(bytes), Outcome::ready);
  EXPECT_EQ(reader.request().path, "/v1/ask");
  EXPECT_EQ(reader.request().body, "body");
  EXPECT_EQ(reader.request().headers.size(), 3u);
}

// Fed one byte more at a time, a request with a bare line feed is refused with the very byte
// that shows it, whether the terminator is still to come or not.
TEST(RequestReader, BareLFRefusedWithTheByteThatShowsIt) {
  for (std::string bytes :
       {"GET / HTTP/1.1\r\nHost: x\r\nX: a\nb\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\n"}) {
    const std::size_t shown = bytes.find('\n', bytes.find("x\r\n") + 3) + 1;
    RequestReader reader;
    for (std::size_t n = 1; n < shown; ++n) {
      ASSERT_EQ(reader.parse(std::string_view(bytes).substr(0, n)), Outcome::needMore) << n;
    }
    ASSERT_EQ(reader.parse(std::string_view(bytes).substr(0, shown)), Outcome::failed);
    EXPECT_STREQ(reader.error(), "Lines must end with CRLF.");
    EXPECT_EQ(reader.parse(bytes), Outcome::failed);
  }
}

}  // namespace
}  // namespace vantorel
