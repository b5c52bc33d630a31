// Structured answers as each route asks for them: OpenAI's response_format, Anthropic's
// output_config.format (and the earlier beta's output_format), and the ask route's schema all
// become one JSON Schema for Claude Code, or a refusal that names the member.
#include "http/HTTPError.h"
#include "server/AnthropicMessages.h"
#include "server/Checks.h"
#include "server/OpenAIChat.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

using nlohmann::json;

// The schema Claude Code gets ("none" for a text answer), or the member a refusal names.
struct FormatCase {
  std::string name;
  std::string members;  // the body's members beside its messages
  std::string outcome;
};

template <class Read>
std::string outcomeOf(Read read, const std::string& members) {
  json body = json::parse("{" + members + (members.empty() ? "" : ",") +
                          R"("messages":[{"role":"user","content":"Hi"}]})");
  try {
    auto schema = read(body);
    return schema ? *schema : "none";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 400) << members;
    EXPECT_EQ(e.code, "bad_request") << members;
    return e.param;
  }
}

const std::string kPerson =
    R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";
// Keys in the order the JSON text of a parsed schema has them.
const std::string kPersonText =
    R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})";
// One byte past the limit once written as compact JSON text.
const std::string kHuge =
    R"({"description":")" +
    std::string(kMaxSchemaBytes - std::string(R"({"description":""})").size() + 1, 'x') + R"("})";

class OpenAIFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OpenAIFormats, GiveTheSchemaOrNameTheMember) {
  EXPECT_EQ(
      outcomeOf([](json& b) { return openAIChatCallOf(b).prompt.schema; }, GetParam().members),
      GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIFormats,
    ::testing::Values(
        FormatCase{"None", "", "none"}, FormatCase{"Null", R"("response_format":null)", "none"},
        FormatCase{"Text", R"("response_format":{"type":"text"})", "none"},
        FormatCase{"JsonObject", R"("response_format":{"type":"json_object"})",
                   R"({"type":"object"})"},
        FormatCase{"JsonSchema",
                   R"("response_format":{"type":"json_schema","json_schema":{"name":"person",)"
                   R"("strict":true,"schema":)" +
                       kPerson + "}}",
                   kPersonText},
        FormatCase{"OtherType", R"("response_format":{"type":"xml"})", "response_format.type"},
        FormatCase{"NotAnObject", R"("response_format":"json")", "response_format.type"},
        FormatCase{"NoSchema",
                   R"("response_format":{"type":"json_schema","json_schema":{"name":"p"}})",
                   "response_format.json_schema.schema"},
        FormatCase{"SchemaText",
                   R"("response_format":{"type":"json_schema","json_schema":{"schema":"{}"}})",
                   "response_format.json_schema.schema"},
        FormatCase{"SchemaOfAnArray",
                   R"("response_format":{"type":"json_schema","json_schema":{"schema":)"
                   R"({"type":"array","items":{"type":"string"}}}})",
                   "response_format.json_schema.schema"},
        FormatCase{
            "SchemaTooLarge",
            R"("response_format":{"type":"json_schema","json_schema":{"schema":)" + kHuge + "}}",
            "response_format.json_schema.schema"}),
    [](const auto& test) { return test.param.name; });

class AnthropicFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AnthropicFormats, GiveTheSchemaOrNameTheMember) {
  EXPECT_EQ(outcomeOf([](json& b) { return anthropicCallOf(b).prompt.schema; }, GetParam().members),
            GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicFormats,
    ::testing::Values(
        FormatCase{"None", "", "none"},
        FormatCase{"EffortOnly", R"("output_config":{"effort":"low"})", "none"},
        FormatCase{"OutputConfig",
                   R"("output_config":{"effort":"low","format":{"type":"json_schema","schema":)" +
                       kPerson + "}}",
                   kPersonText},
        FormatCase{"BetaOutputFormat",
                   R"("output_format":{"type":"json_schema","schema":)" + kPerson + "}",
                   kPersonText},
        FormatCase{"OutputConfigNotObject", R"("output_config":"json")", "output_config"},
        FormatCase{"OtherType", R"("output_config":{"format":{"type":"text"}})",
                   "output_config.format.type"},
        FormatCase{"NoSchema", R"("output_config":{"format":{"type":"json_schema"}})",
                   "output_config.format.schema"},
        FormatCase{"SchemaArray", R"("output_format":{"type":"json_schema","schema":[]})",
                   "output_format.schema"},
        FormatCase{"SchemaTooLarge",
                   R"("output_config":{"format":{"type":"json_schema","schema":)" + kHuge + "}}",
                   "output_config.format.schema"}),
    [](const auto& test) { return test.param.name; });

TEST(AskSchema, AnObjectUpToTheLimitIsTheSchemaAnythingElseIsRefused) {
  auto fields = [](const std::string& schema) {
    return askFieldsOf(json::parse(R"({"prompt":"Hi","schema":)" + schema + "}"));
  };
  EXPECT_EQ(fields(kPerson).schema, kPersonText);
  EXPECT_EQ(fields("null").schema, std::nullopt);
  EXPECT_EQ(askFieldsOf(json::parse(R"({"prompt":"Hi"})")).schema, std::nullopt);
  // Exactly at the limit.
  const std::string atLimit =
      R"({"description":")" +
      std::string(kMaxSchemaBytes - std::string(R"({"description":""})").size(), 'x') + R"("})";
  EXPECT_EQ(fields(atLimit).schema->size(), kMaxSchemaBytes);
  for (const std::string& refused :
       {std::string(R"("{}")"), std::string("[]"), kHuge, std::string(R"({"type":"string"})")}) {
    try {
      fields(refused);
      ADD_FAILURE() << refused.substr(0, 40) << " was accepted";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.param, "schema");
      EXPECT_TRUE(e.message.starts_with("schema must ")) << e.message;
    }
  }
  try {
    fields(kHuge);
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.message, "schema must be a JSON Schema object of at most 64 KB.");
  }
}

}  // namespace
}  // namespace vantorel
