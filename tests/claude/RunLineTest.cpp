#include "claude/ClaudeArgs.h"
#include "claude/ClaudeLocator.h"
#include "claude/PromptStdin.h"
#include "claude/RunLine.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  std::optional<RunEvent> event;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class TranslateLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TranslateLine, GivesTheEventOfTheLine) {
  EXPECT_EQ(translateLine(GetParam().line), GetParam().event);
}

RunEvent delta(std::string data) {
  return {"delta", std::move(data)};
}
RunEvent limit(std::string data) {
  return {"limit", std::move(data)};
}
RunEvent done(std::string data) {
  return {"done", std::move(data), true};
}
RunEvent error(std::string data) {
  return {"error", std::move(data), true};
}

const std::string kDelta =
    R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})";

INSTANTIATE_TEST_SUITE_P(
    Lines, TranslateLine,
    ::testing::Values(
        LineCase{"blank", "", std::nullopt}, LineCase{"spaces", " \t\r", std::nullopt},
        LineCase{"notJSON", "Loading…", std::nullopt}, LineCase{"array", "[1,2]", std::nullopt},
        LineCase{"noType", R"({"event":{}})", std::nullopt},
        LineCase{"typeNotString", R"({"type":1})", std::nullopt},
        LineCase{"otherType", R"({"type":"system","subtype":"init"})", std::nullopt},
        LineCase{"textDelta", kDelta, delta(R"({"text":"Hi"})")},
        LineCase{"carriageReturn", kDelta + "\r", delta(R"({"text":"Hi"})")},
        // U+00A0 is white space and trimmed; U+200B is not, so the line is not JSON.
        LineCase{"noBreakSpace", "\u00a0" + kDelta + "\u00a0", delta(R"({"text":"Hi"})")},
        LineCase{"zeroWidthSpace", "\u200b" + kDelta, std::nullopt},
        LineCase{
            "deltaWithoutText",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})",
            delta(R"({"text":""})")},
        LineCase{
            "textAsItCame",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":7}}})",
            delta(R"({"text":7})")},
        LineCase{"invalidUTF8Replaced",
                 "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\","
                 "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xff\"}}}",
                 delta("{\"text\":\"a\xef\xbf\xbd\"}")},
        LineCase{
            "otherDeltaType",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})",
            std::nullopt},
        LineCase{
            "otherEventType",
            R"({"type":"stream_event","event":{"type":"content_block_start","delta":{"type":"text_delta","text":"x"}}})",
            std::nullopt},
        LineCase{"eventNotObject", R"({"type":"stream_event","event":"x"})", std::nullopt},
        LineCase{"limitEmpty", R"({"type":"rate_limit_event","rate_limit_info":{}})",
                 limit(R"({"resetsAt":null,"utilization":null})")},
        LineCase{
            "limitFull",
            R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1767225600,"rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"utilization":0.42},"seven_day":{"utilization":0.9}}}})",
            limit(R"({"status":"allowed","resetsAt":1767225600,"utilization":0.42})")},
        LineCase{
            "limitWrongTypes",
            R"({"type":"rate_limit_event","rate_limit_info":{"status":null,"resetsAt":true,"rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"utilization":"0.5"}}}})",
            limit(R"({"status":null,"resetsAt":null,"utilization":null})")},
        LineCase{
            "limitWindowMissing",
            R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":"soon","rateLimitType":"seven_day","unifiedWindows":{"five_hour":{"utilization":0.1}}}})",
            limit(R"({"resetsAt":null,"utilization":null})")},
        LineCase{"limitInfoNotObject", R"({"type":"rate_limit_event","rate_limit_info":[]})",
                 std::nullopt},
        LineCase{
            "resultDone",
            R"({"type":"result","is_error":false,"result":"Hello","usage":{"output_tokens":3}})",
            done(R"({"text":"Hello","usage":{"output_tokens":3}})")},
        LineCase{"resultBare", R"({"type":"result"})", done(R"({"text":"","usage":null})")},
        LineCase{"resultNotString", R"({"type":"result","result":{"a":[1]},"usage":null})",
                 done(R"({"text":"{\"a\":[1]}","usage":null})")},
        LineCase{"resultErrorText", R"({"type":"result","is_error":true,"result":"Overloaded"})",
                 error(R"({"code":"claude_error","message":"Overloaded"})")},
        LineCase{"resultErrorEmpty", R"({"type":"result","is_error":1,"result":null})",
                 error(R"({"code":"claude_error","message":"Claude Code reported an error."})")},
        LineCase{"resultErrorAsString", R"({"type":"result","is_error":"true","result":"x"})",
                 done(R"({"text":"x","usage":null})")},
        LineCase{"resultErrorZero", R"({"type":"result","is_error":0,"result":"x"})",
                 done(R"({"text":"x","usage":null})")}),
    [](const auto& test) { return std::string(test.param.name); });

// A structured run (--json-schema): the model's prose is not the answer, the value is.
class TranslateStructuredLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TranslateStructuredLine, GivesTheValueOrAnError) {
  EXPECT_EQ(translateLine(GetParam().line, RunOutput::structured), GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TranslateStructuredLine,
    ::testing::Values(
        LineCase{"textDeltaDropped", kDelta, std::nullopt},
        LineCase{"limitKept", R"({"type":"rate_limit_event","rate_limit_info":{}})",
                 limit(R"({"resetsAt":null,"utilization":null})")},
        // Claude Code's "result" is the model's last text: the value's own text in the model's
        // order of members, or prose that came after the value.
        LineCase{
            "resultIsTheValue",
            R"({"type":"result","is_error":false,"result":"{\"name\":\"Ada\",\"age\":36}","structured_output":{"name":"Ada","age":36},"usage":{"output_tokens":3}})",
            done(
                R"({"text":"{\"name\":\"Ada\",\"age\":36}","structured":{"age":36,"name":"Ada"},"usage":{"output_tokens":3}})")},
        LineCase{
            "proseAfterTheValue",
            R"({"type":"result","is_error":false,"result":"Sure, here it is.","structured_output":{"tags":["a"],"age":36}})",
            done(
                R"({"text":"{\"age\":36,\"tags\":[\"a\"]}","structured":{"age":36,"tags":["a"]},"usage":null})")},
        // The model answered in prose twice, and Claude Code gave up without a value.
        LineCase{
            "noValue",
            R"({"type":"result","is_error":false,"result":"still plain","structured_output":null})",
            error(R"({"code":"claude_error","message":")" + std::string(kNoStructuredOutput) +
                  R"("})")},
        LineCase{"noValueMember", R"({"type":"result","is_error":false,"result":"{\"a\":1}"})",
                 error(R"({"code":"claude_error","message":")" + std::string(kNoStructuredOutput) +
                       R"("})")},
        LineCase{"errorStaysError",
                 R"({"type":"result","is_error":true,"result":"API Error: 529 Overloaded"})",
                 error(R"({"code":"claude_error","message":"API Error: 529 Overloaded"})")}),
    [](const auto& test) { return std::string(test.param.name); });

// A stream that breaks off: the pieces the app is given must add up to the answer, or the run
// ends with an error. Each line is "start", "stop", "abandon" (the stop of a message that broke
// off), a piece of text, or "result TEXT".
struct BrokenStreamCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<RunEvent> events;  // a catch-up delta comes before the last line's event
};

std::string streamLine(const std::string& line) {
  if (line == "start" || line == "stop") {
    return R"({"type":"stream_event","event":{"type":"message_)" + line + R"("}})";
  }
  if (line == "abandon") {
    return R"({"type":"stream_event","event":{"type":"message_stop"},"abandoned_blocks":{"api_message_id":"m","from_block_index":0}})";
  }
  if (line.starts_with("result ")) {
    return R"({"type":"result","is_error":false,"result":")" + line.substr(7) + R"("})";
  }
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         line + R"("}}})";
}

class BrokenStream : public ::testing::TestWithParam<BrokenStreamCase> {};

TEST_P(BrokenStream, PiecesAddUpToTheAnswerOrTheRunFails) {
  RunReader reader;
  std::vector<RunEvent> events;
  for (const auto& line : GetParam().lines) {
    auto step = reader.read(streamLine(line));
    if (step.catchUp) events.push_back(*step.catchUp);
    if (step.event) events.push_back(*step.event);
  }
  EXPECT_EQ(events, GetParam().events);
}

const std::string kHelloDone = R"({"text":"Hello again","usage":null})";
const RunEvent kBrokenError =
    error(R"({"code":"claude_error","message":")" + std::string(kStreamNotTheAnswer) + R"("})");

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStream,
    ::testing::Values(
        BrokenStreamCase{
            "whole",
            {"start", "Hello", " again", "stop", "result Hello again"},
            {delta(R"({"text":"Hello"})"), delta(R"({"text":" again"})"), done(kHelloDone)}},
        BrokenStreamCase{
            "askedAgainWithoutStreaming",
            {"start", "Hel", "result Hello again"},
            {delta(R"({"text":"Hel"})"), delta(R"({"text":"lo again"})"), done(kHelloDone)}},
        BrokenStreamCase{
            "abandonedThenAskedAgainWithoutStreaming",
            {"start", "Hel", "abandon", "result Hello again"},
            {delta(R"({"text":"Hel"})"), delta(R"({"text":"lo again"})"), done(kHelloDone)}},
        BrokenStreamCase{"abandonedBeforeAnyPiece",
                         {"start", "abandon", "result Hello again"},
                         {done(kHelloDone)}},
        BrokenStreamCase{
            "askedAgainStreaming",
            {"start", "Hel", "start", "Hello", " again", "stop", "result Hello again"},
            {delta(R"({"text":"Hel"})"), delta(R"({"text":"lo again"})"), done(kHelloDone)}},
        BrokenStreamCase{"answeredDifferently",
                         {"start", "Hel", "start", "Good", "stop", "result Goodbye"},
                         {delta(R"({"text":"Hel"})"), kBrokenError}},
        BrokenStreamCase{"brokenBeforeAnyPiece",
                         {"start", "start", "Hello again", "stop", "result Hello again"},
                         {delta(R"({"text":"Hello again"})"), done(kHelloDone)}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ClaudeArgs, PromptRunWordForWord) {
  const std::vector<std::string> base{"-p",
                                      "--output-format",
                                      "stream-json",
                                      "--verbose",
                                      "--include-partial-messages",
                                      "--tools",
                                      "",
                                      "--strict-mcp-config",
                                      "--safe-mode",
                                      "--disable-slash-commands",
                                      "--no-session-persistence",
                                      "--permission-prompts",
                                      "none"};
  auto withFile = base;
  withFile.insert(withFile.end(), {"--system-prompt-file", "/tmp/vantorel-run-x/system.txt"});
  EXPECT_EQ(ClaudeArgs::promptRun("/tmp/vantorel-run-x/system.txt", std::nullopt), withFile);
  // Without a system text: an empty one, not Claude Code's own.
  auto withModel = base;
  withModel.insert(withModel.end(), {"--system-prompt=", "--model", "claude-sonnet-4-5"});
  EXPECT_EQ(ClaudeArgs::promptRun(std::nullopt, "claude-sonnet-4-5"), withModel);
  // Images or earlier turns: the prompt comes as one stream-json message.
  auto streamed = base;
  streamed.insert(streamed.end(), {"--input-format", "stream-json", "--system-prompt="});
  EXPECT_EQ(ClaudeArgs::promptRun(std::nullopt, std::nullopt, ClaudeArgs::PromptInput::streamJson),
            streamed);
  // A structured answer: the schema as one argument, the last.
  auto structured = base;
  structured.insert(structured.end(),
                    {"--system-prompt=", "--json-schema", R"({"type":"object"})"});
  EXPECT_EQ(ClaudeArgs::promptRun(std::nullopt, std::nullopt, ClaudeArgs::PromptInput::text,
                                  R"({"type":"object"})"),
            structured);
  // The app's tools: no further than the model's first answer, and still in safe mode.
  auto oneTurn = streamed;
  oneTurn.insert(oneTurn.end(), {"--max-turns", "1"});
  EXPECT_EQ(ClaudeArgs::promptRun(std::nullopt, std::nullopt, ClaudeArgs::PromptInput::streamJson,
                                  std::nullopt, ClaudeArgs::Turns::one),
            oneTurn);
  EXPECT_EQ(ClaudeArgs::versionProbe(), std::vector<std::string>{"--version"});
  EXPECT_EQ(ClaudeArgs::signInProbe(), (std::vector<std::string>{"auth", "status", "--json"}));
}

// The answer to the control request that hands a warm spare its options.
struct ControlCase {
  const char* name;
  std::string line;
  std::optional<bool> accepted;
};

class ControlAnswer : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlAnswer, IsFoundOnlyForItsRequest) {
  EXPECT_EQ(controlAnswer(GetParam().line, "vantorel-options"), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlAnswer,
    ::testing::Values(
        ControlCase{"Success",
                    R"({"type":"control_response","response":{"subtype":"success",)"
                    R"("request_id":"vantorel-options","response":{"commands":[]}}})",
                    true},
        ControlCase{"Error",
                    R"({"type":"control_response","response":{"subtype":"error",)"
                    R"("request_id":"vantorel-options","error":"Unsupported"}})",
                    false},
        ControlCase{"AnotherRequest",
                    R"({"type":"control_response","response":{"subtype":"success",)"
                    R"("request_id":"other"}})",
                    std::nullopt},
        ControlCase{"NoId", R"({"type":"control_response","response":{"subtype":"success"}})",
                    std::nullopt},
        ControlCase{"AResultNamingIt",
                    R"({"type":"result","result":"control_response vantorel-options"})",
                    std::nullopt},
        ControlCase{"NotJson", "control_response {", std::nullopt},
        ControlCase{"Blank", "", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// What a warm spare reads: its options in one control request, then the prompt as one user
// message whatever it holds.
TEST(SpareInput, OptionsRequestThenOnePromptLine) {
  Prompt p = Prompt::plainText("/hi \"there\"", "Be \"brief\".");
  EXPECT_EQ(promptLine(p), R"({"type":"user","message":{"role":"user","content":" /hi \"there\""}})"
                           "\n");
  EXPECT_EQ(optionsRequest(p, "id-1"),
            R"({"type":"control_request","request_id":"id-1","request":{"subtype":"initialize",)"
            R"("systemPrompt":["Be \"brief\"."]}})"
            "\n");
  p.system.clear();
  p.schema = R"({"type":"object"})";
  EXPECT_EQ(optionsRequest(p, "id-1"),
            R"({"type":"control_request","request_id":"id-1","request":{"subtype":"initialize",)"
            R"("jsonSchema":{"type":"object"}}})"
            "\n");
  // Anything more than text is the line a cold run with stream-json input gets.
  p.images = {{"image/png", "iVBORw0KGgo="}};
  EXPECT_EQ(promptLine(p), promptStdin(p));
}

struct ShellCase {
  std::string name;
  std::string output;
  std::string line;
};

class ShellAnswer : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellAnswer, TakesLastNonEmptyTrimmedLine) {
  EXPECT_EQ(ClaudeLocator::lastLine(GetParam().output), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ShellAnswer,
    ::testing::Values(
        ShellCase{"PathOnly", "/usr/bin/claude\n", "/usr/bin/claude"},
        ShellCase{"AfterBanners", "Welcome!\nnvm loaded\n/a/claude\n\n  \t\n", "/a/claude"},
        ShellCase{"CarriageReturns", "banner\r\n/a/claude\r\n", "/a/claude"},
        ShellCase{"VerticalTabAndFormFeed", "/x\v/y\f/z", "/z"},
        ShellCase{"LineAndParagraphSeparators", "/x\u2028/y\u2029", "/y"},
        ShellCase{"NextLine", "/x\u0085/y", "/y"},
        ShellCase{"UnicodeSpacesTrimmed", " \t/a b/claude\u00a0\u3000", "/a b/claude"},
        ShellCase{"AliasText", "claude: aliased to /x/claude", "claude: aliased to /x/claude"},
        ShellCase{"Empty", "", ""}, ShellCase{"BlankLines", "\n\n \t\n", ""}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vantorel
