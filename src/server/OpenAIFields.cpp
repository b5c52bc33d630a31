#include "server/OpenAIFields.h"

#include "base/JsonMember.h"
#include "base/Text.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "server/Tools.h"

#include <string_view>
#include <utility>

namespace vantorel {
namespace {

using nlohmann::json;

// The media type of a "data:" URL of base64 data, which is then all that is left in url; none
// for any other URL.
std::optional<std::string> dataURLType(std::string& url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  auto comma = url.find(kBase64);
  if (!url.starts_with(kScheme) || comma == std::string::npos) return std::nullopt;
  std::string mediaType = url.substr(kScheme.size(), comma - kScheme.size());
  url.erase(0, comma + kBase64.size());
  return mediaType;
}

}  // namespace

std::string indexed(const std::string& base, std::size_t i) {
  return base + "[" + std::to_string(i) + "]";
}

PromptImage imageOfURL(std::string& url, const std::string& param) {
  auto mediaType = dataURLType(url);
  if (!mediaType) {
    refuse(param,
           "Images must be data: URLs of base64 PNG, JPEG, GIF or WebP; nothing is fetched.");
  }
  return imageOf(std::move(*mediaType), std::move(url), param);
}

void addFile(PromptTurn& turn, json& file, const std::string& at) {
  const std::string param = at + ".file_data";
  auto data = file.find("file_data");
  if (data == file.end() || !data->is_string()) {
    refuse(param, "Files must be given as file_data, a data: URL; nothing is fetched or uploaded.");
  }
  const json* name = member(file, "filename");
  std::string title = name && name->is_string() ? name->get<std::string>() : std::string();
  std::string& url = data->get_ref<std::string&>();
  auto given = dataURLType(url);
  if (!given) {
    refuse(param, "Files must be data: URLs of base64 data; nothing is fetched or uploaded.");
  }
  std::string mediaType = given->substr(0, given->find(';'));  // without parameters
  for (char& c : mediaType) c = Text::asciiLower(c);
  if (auto picture = pictureTypeOf(url)) {
    turn.images.push_back(imageOf(std::move(*picture), std::move(url), param));
  } else if (isImageType(mediaType)) {
    turn.images.push_back(imageOf(std::move(mediaType), std::move(url), param));
  } else if (mediaType == "application/pdf") {
    turn.documents.push_back(pdfOf(std::move(url), std::move(title), param));
  } else if (mediaType.starts_with("text/")) {
    turn.documents.push_back(textFileOf(url, std::move(title), param));
  } else {
    refuse(param, "Files must be PDFs, text files or PNG, JPEG, GIF or WebP pictures.");
  }
}

void addResult(std::vector<PromptTurn>& turns, ToolResult result) {
  if (turns.empty() || turns.back().results.empty() || !turns.back().text.empty() ||
      !turns.back().images.empty() || !turns.back().documents.empty()) {
    turns.emplace_back();
  }
  turns.back().results.push_back(std::move(result));
}

std::optional<std::string> schemaOfFormat(const json* format, const std::string& param,
                                          OpenAIApi api) {
  if (!isGiven(format)) return std::nullopt;
  const json* type = format->is_object() ? member(*format, "type") : nullptr;
  if (!type || !type->is_string()) {
    refuse(param + ".type", param + " needs a type: text, json_object or json_schema.");
  }
  if (*type == "text") return std::nullopt;
  if (*type == "json_object") return schemaOf({{"type", "object"}}, param);
  if (*type != "json_schema") {
    refuse(param + ".type", param + ".type must be text, json_object or json_schema.");
  }
  const json* holder = api == OpenAIApi::chat ? member(*format, "json_schema") : format;
  const std::string at = api == OpenAIApi::chat ? param + ".json_schema" : param;
  const json* schema = holder && holder->is_object() ? member(*holder, "schema") : nullptr;
  if (!schema) refuse(at + ".schema", "json_schema needs a schema.");
  return schemaOf(*schema, at + ".schema");
}

void offerOpenAITools(const json& body, Prompt& prompt, std::vector<PromptTool> tools,
                      OpenAIApi api) {
  const std::string nameParam =
      api == OpenAIApi::chat ? "tool_choice.function.name" : "tool_choice.name";
  std::optional<ToolChoice> choice = ToolChoice{};
  if (const json* given = member(body, "tool_choice"); isGiven(given)) {
    const json* type = given->is_object() ? member(*given, "type") : nullptr;
    if (*given == "none") {
      choice.reset();
    } else if (*given == "required") {
      choice->mode = ToolChoice::Mode::any;
    } else if (type && *type == "function") {
      const json* named = api == OpenAIApi::chat ? member(*given, "function") : given;
      choice->mode = ToolChoice::Mode::named;
      choice->name =
          toolNameOf(named && named->is_object() ? member(*named, "name") : nullptr, nameParam);
    } else if (*given != "auto") {
      refuse("tool_choice", "tool_choice must be none, auto, required or a function.");
    }
  }
  if (const json* parallel = member(body, "parallel_tool_calls"); isGiven(parallel) && choice) {
    choice->oneCall = !flagOf(body, "parallel_tool_calls", "parallel_tool_calls");
  }
  offerTools(prompt, std::move(tools), std::move(choice), "tool_choice", nameParam);
}

TokenCounts tokenCountsOf(const json* claudeUsage) {
  auto count = [&](const char* name) -> std::int64_t {
    const json* value =
        claudeUsage && claudeUsage->is_object() ? member(*claudeUsage, name) : nullptr;
    return value && value->is_number() ? value->get<std::int64_t>() : 0;
  };
  TokenCounts counts;
  counts.cached = count("cache_read_input_tokens");
  counts.input = count("input_tokens") + count("cache_creation_input_tokens") + counts.cached;
  counts.output = count("output_tokens");
  return counts;
}

std::string unstreamedText(const json& done, const std::string& streamed) {
  const json* text = member(done, "text");
  if (!text || !text->is_string()) return {};
  const auto& whole = text->get_ref<const std::string&>();
  if (whole.size() > streamed.size() && whole.starts_with(streamed)) {
    return whole.substr(streamed.size());
  }
  return {};
}

}  // namespace vantorel
