#include "claude/PromptStdin.h"

#include "base/J.h"
#include "base/Text.h"

#include <string_view>

namespace vantorel {
namespace {

constexpr std::string_view kOpening = "<conversation>";
constexpr std::string_view kClosing = "</conversation>";

std::string withoutLeadingSlash(std::string text) {
  return text.starts_with('/') ? " " + text : text;
}

void appendText(std::string& out, std::string_view text) {
  if (Text::isValidUTF8(text)) {
    J::appendString(out, text);
  } else {
    J::appendString(out, Text::toValidUTF8(text));
  }
}

void appendTextBlock(std::string& out, std::string_view text) {
  if (out.back() != '[') out += ',';
  out += R"({"type":"text","text":)";
  appendText(out, text);
  out += '}';
}

void appendImageBlock(std::string& out, const PromptImage& image) {
  if (out.back() != '[') out += ',';
  out += R"({"type":"image","source":{"type":"base64","media_type":)";
  appendText(out, image.mediaType);
  out += R"(,"data":)";
  appendText(out, image.base64);
  out += "}}";
}

void appendDocumentBlock(std::string& out, const PromptDocument& document) {
  if (out.back() != '[') out += ',';
  out +=
      document.kind == PromptDocument::Kind::pdf
          ? R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":)"
          : R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":)";
  appendText(out, document.data);
  out += '}';
  if (!document.title.empty()) {
    out += R"(,"title":)";
    appendText(out, document.title);
  }
  out += '}';
}

// How the transcript names the n-th image or document of the conversation, in place.
void appendName(std::string& text, const char* what, std::size_t n, bool first) {
  text += first ? "[" : " [";
  text += what;
  text += ' ';
  text += std::to_string(n);
  text += ']';
}

void appendCall(std::string& text, const ToolCall& call, bool first) {
  text += first ? "[called tool " : " [called tool ";
  text += call.name;
  text += " with ";
  text += call.arguments;
  text += ", call id ";
  text += call.id;
  text += ']';
}

// The call an earlier turn made under this id, if any.
const ToolCall* callOf(const std::vector<PromptTurn>& earlier, const std::string& id) {
  for (const auto& turn : earlier) {
    for (const auto& call : turn.calls) {
      if (call.id == id) return &call;
    }
  }
  return nullptr;
}

// What the calls of earlier turns gave back, one line each; the tool is named when an earlier
// turn holds the call.
void appendResults(std::string& text, const std::vector<ToolResult>& results,
                   const std::vector<PromptTurn>& earlier) {
  for (const auto& result : results) {
    if (!text.empty()) text += '\n';
    text += result.error ? "Tool error for " : "Tool result for ";
    text += result.callId;
    if (const ToolCall* call = callOf(earlier, result.callId)) text += " (" + call->name + ")";
    text += ": ";
    text += result.text;
  }
}

bool hasTools(const Prompt& prompt) {
  if (!prompt.results.empty()) return true;
  for (const auto& turn : prompt.earlier) {
    if (!turn.calls.empty() || !turn.results.empty()) return true;
  }
  return false;
}

// The earlier turns as one text for Claude to read, images and documents named in place.
std::string transcript(const Prompt& prompt) {
  const std::vector<PromptTurn>& earlier = prompt.earlier;
  std::size_t images = 0;
  std::size_t documents = 0;
  for (const auto& turn : earlier) {
    images += turn.images.size();
    documents += turn.documents.size();
  }
  std::string text =
      "The conversation so far, oldest turn first, is written between the lines " +
      std::string(kOpening) + " and " + std::string(kClosing) +
      ". Each turn begins on a line of its own with \"User: \" or \"Assistant: \". You are the "
      "assistant. Answer the user's new message that comes after it.";
  if (hasTools(prompt)) {
    text +=
        " Calls of tools are written in brackets, [called tool NAME with ARGUMENTS, call id ID], "
        "and what a call gave back on a line of its own that begins with \"Tool result for ID\" "
        "(\"Tool error for ID\" when the tool failed). To call a tool yourself, use the tools "
        "offered to you, never such text.";
    if (!prompt.results.empty()) text += " The new message holds what your last calls gave back.";
  }
  if (images > 0) {
    text +=
        " The images that the turns name ([image 1], …) follow the conversation in that order, "
        "before the new message.";
  }
  if (documents > 0) {
    text +=
        " The documents that the turns name ([document 1], …) follow the conversation in that "
        "order, after its images and before the new message.";
  }
  text += '\n';
  text += kOpening;
  std::size_t namedImages = 0;
  std::size_t namedDocuments = 0;
  for (const auto& turn : earlier) {
    appendResults(text, turn.results, earlier);
    if (!turn.results.empty() && turn.text.empty() && turn.images.empty() &&
        turn.documents.empty() && turn.calls.empty()) {
      continue;  // results alone
    }
    text += turn.role == PromptTurn::Role::user ? "\nUser: " : "\nAssistant: ";
    text += turn.text;
    bool first = turn.text.empty();
    for (std::size_t i = 0; i < turn.images.size(); ++i, first = false) {
      appendName(text, "image", ++namedImages, first);
    }
    for (std::size_t i = 0; i < turn.documents.size(); ++i, first = false) {
      appendName(text, "document", ++namedDocuments, first);
    }
    for (const auto& call : turn.calls) {
      appendCall(text, call, first);
      first = false;
    }
  }
  text += '\n';
  text += kClosing;
  return text;
}

// The new message's text: what the last calls gave back, then what the user says.
std::string newMessage(const Prompt& prompt) {
  std::string text;
  appendResults(text, prompt.results, prompt.earlier);
  if (!text.empty() && !prompt.text.empty()) text += "\n\n";
  text += prompt.text;
  return text;
}

}  // namespace

std::string promptStdin(const Prompt& prompt) {
  if (prompt.plain()) return withoutLeadingSlash(prompt.text);
  return promptLine(prompt);
}

std::string promptLine(const Prompt& prompt) {
  if (prompt.plain()) {
    std::string out = R"({"type":"user","message":{"role":"user","content":)";
    appendText(out, withoutLeadingSlash(prompt.text));
    out += "}}\n";
    return out;
  }

  auto sizeOf = [](const std::vector<PromptImage>& images,
                   const std::vector<PromptDocument>& documents) {
    std::size_t size = 0;
    for (const auto& image : images) size += 100 + image.base64.size();
    for (const auto& document : documents) {
      size += 120 + document.data.size() + document.title.size();
    }
    return size;
  };
  auto sizeOfTools = [](const std::vector<ToolCall>& calls,
                        const std::vector<ToolResult>& results) {
    std::size_t size = 0;
    for (const auto& call : calls) size += 60 + call.name.size() + call.arguments.size();
    for (const auto& result : results) size += 60 + result.text.size();
    return size;
  };
  std::size_t size = 200 + prompt.text.size() + sizeOf(prompt.images, prompt.documents) +
                     sizeOfTools({}, prompt.results);
  for (const auto& turn : prompt.earlier) {
    size += 40 + turn.text.size() + sizeOf(turn.images, turn.documents) +
            sizeOfTools(turn.calls, turn.results);
  }
  std::string out;
  out.reserve(size + size / 8);  // room for escapes in the texts
  out += R"({"type":"user","message":{"role":"user","content":[)";
  if (!prompt.earlier.empty()) {
    appendTextBlock(out, transcript(prompt));
    for (const auto& turn : prompt.earlier) {
      for (const auto& image : turn.images) appendImageBlock(out, image);
    }
    for (const auto& turn : prompt.earlier) {
      for (const auto& document : turn.documents) appendDocumentBlock(out, document);
    }
  }
  // Claude refuses an empty text block; a last turn may be images or documents only.
  if (const std::string text = newMessage(prompt); !text.empty()) {
    const bool first = prompt.earlier.empty() && prompt.results.empty();
    appendTextBlock(out, first ? withoutLeadingSlash(text) : text);
  }
  for (const auto& image : prompt.images) appendImageBlock(out, image);
  for (const auto& document : prompt.documents) appendDocumentBlock(out, document);
  out += "]}}\n";
  return out;
}

std::string optionsRequest(const Prompt& prompt, std::string_view requestId) {
  std::string out = R"({"type":"control_request","request_id":)";
  appendText(out, requestId);
  out += R"(,"request":{"subtype":"initialize")";
  if (!prompt.system.empty()) {
    out += R"(,"systemPrompt":[)";
    appendText(out, prompt.system);
    out += ']';
  }
  if (prompt.schema) {
    out += R"(,"jsonSchema":)";
    out += *prompt.schema;  // compact JSON text of an object, as the prompt holds it
  }
  out += "}}\n";
  return out;
}

}  // namespace vantorel
