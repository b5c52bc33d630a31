// libFuzzer target for the OpenAI and Anthropic request bodies; built and run by
// tests/run-fuzz.sh. Input: one byte choosing the API ('o': Chat Completions, 'r': Responses,
// anything else: Messages), then the request body. Besides not crashing: a body is refused only as
// a 400 that names the member at fault (or as JSON that does not parse), and a prompt that passes
// has images of the four types, PDFs in base64 and text documents in UTF-8, a schema that is a
// JSON object within its limit, a model that goes to Claude Code as one plain argument, tools
// within their limits whose names keep the APIs' rule and whose schemas describe objects (and
// the list the run's server gives Claude Code is JSON), and, when it is more than text,
// standard input that is one JSON line.
#include "base/Text.h"
#include "claude/PromptStdin.h"
#include "claude/ToolBridge.h"
#include "server/AnthropicMessages.h"
#include "server/Checks.h"
#include "server/OpenAIChat.h"
#include "server/OpenAIResponses.h"
#include "server/Tools.h"

#include <cctype>
#include <cstdlib>

namespace {

using vantorel::HTTPError;
using vantorel::Prompt;

void require(bool condition) {
  if (!condition) std::abort();
}

void requireSound(const Prompt& prompt) {
  auto imagesSound = [](const std::vector<vantorel::PromptImage>& images) {
    for (const auto& image : images) require(vantorel::isImageType(image.mediaType));
  };
  auto documentsSound = [](const std::vector<vantorel::PromptDocument>& documents) {
    for (const auto& document : documents) {
      require(document.kind == vantorel::PromptDocument::Kind::text
                  ? vantorel::Text::isValidUTF8(document.data)
                  : vantorel::isBase64(document.data));
    }
  };
  imagesSound(prompt.images);
  documentsSound(prompt.documents);
  for (const auto& turn : prompt.earlier) {
    imagesSound(turn.images);
    documentsSound(turn.documents);
  }
  if (prompt.schema) {
    require(prompt.schema->size() <= vantorel::kMaxSchemaBytes);
    require(nlohmann::json::parse(*prompt.schema, nullptr, false).is_object());
  }
  require(prompt.tools.size() <= vantorel::kMaxTools);
  for (const auto& tool : prompt.tools) {
    // A function in a namespace is offered under both names joined.
    require(!tool.name.empty() &&
            tool.name.size() <= 2 * vantorel::kMaxToolName + vantorel::kNamespaceJoin.size());
    for (char c : tool.name)
      require(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    require(tool.schema.size() <= vantorel::kMaxToolSchemaBytes);
    require(nlohmann::json::parse(tool.schema, nullptr, false)["type"] == "object");
  }
  if (!prompt.tools.empty()) {
    const vantorel::ToolBridge bridge(prompt.tools, prompt.toolChoice);
    const std::string list = bridge.reply({{"request_id", 1},
                                           {"request",
                                            {{"subtype", "mcp_message"},
                                             {"server_name", "app"},
                                             {"message", {{"id", 1}, {"method", "tools/list"}}}}}});
    require(nlohmann::json::parse(list, nullptr,
                                  false)["response"]["response"]["mcp_response"]["result"]["tools"]
                .size() == prompt.tools.size());
  }
  if (prompt.model) {
    require(!prompt.model->empty() && prompt.model->front() != '-');
    for (char c : *prompt.model) require(c > ' ' && c < 0x7f);
  }
  const std::string input = vantorel::promptStdin(prompt);
  if (prompt.plain()) return;
  require(!input.empty() && input.back() == '\n' && input.find('\n') == input.size() - 1);
  require(!nlohmann::json::parse(input, nullptr, false).is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char api = static_cast<char>(data[0]);
  vantorel::Request req;
  req.method = "POST";
  req.path = api == 'o' ? "/v1/chat/completions" : api == 'r' ? "/v1/responses" : "/v1/messages";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json body;
  try {
    body = vantorel::jsonBody(req);
  } catch (const HTTPError& e) {
    require(e.status == 400);
    return 0;
  }
  try {
    Prompt prompt = api == 'o'   ? vantorel::openAIChatCallOf(body).prompt
                    : api == 'r' ? vantorel::openAIResponsesCallOf(body).prompt
                                 : vantorel::anthropicCallOf(body).prompt;
    requireSound(prompt);
  } catch (const HTTPError& e) {
    require(e.status == 400 && e.code == "bad_request" && !e.param.empty());
  }
  return 0;
}
