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

// The earlier turns as one text for Claude to read, images named in place.
std::string transcript(const std::vector<PromptTurn>& earlier) {
  std::size_t images = 0;
  for (const auto& turn : earlier) images += turn.images.size();
  std::string text =
      "The conversation so far, oldest turn first, is written between the lines " +
      std::string(kOpening) + " and " + std::string(kClosing) +
      ". Each turn begins on a line of its own with \"User: \" or \"Assistant: \". You are the "
      "assistant. Answer the user's new message that comes after it.";
  if (images > 0) {
    text +=
        " The images that the turns name ([image 1], …) follow the conversation in that order, "
        "before the new message.";
  }
  text += '\n';
  text += kOpening;
  std::size_t named = 0;
  for (const auto& turn : earlier) {
    text += turn.role == PromptTurn::Role::user ? "\nUser: " : "\nAssistant: ";
    text += turn.text;
    for (std::size_t i = 0; i < turn.images.size(); ++i) {
      text += (turn.text.empty() && i == 0) ? "[image " : " [image ";
      text += std::to_string(++named);
      text += ']';
    }
  }
  text += '\n';
  text += kClosing;
  return text;
}

}  // namespace

std::string promptStdin(const Prompt& prompt) {
  if (prompt.plain()) return withoutLeadingSlash(prompt.text);

  std::size_t size = 200 + prompt.text.size();
  for (const auto& image : prompt.images) size += 100 + image.base64.size();
  for (const auto& turn : prompt.earlier) {
    size += 20 + turn.text.size();
    for (const auto& image : turn.images) size += 100 + image.base64.size();
  }
  std::string out;
  out.reserve(size + size / 8);  // room for escapes in the texts
  out += R"({"type":"user","message":{"role":"user","content":[)";
  if (!prompt.earlier.empty()) {
    appendTextBlock(out, transcript(prompt.earlier));
    for (const auto& turn : prompt.earlier) {
      for (const auto& image : turn.images) appendImageBlock(out, image);
    }
  }
  // Claude refuses an empty text block; a last turn may be images only.
  if (!prompt.text.empty()) {
    appendTextBlock(out, prompt.earlier.empty() ? withoutLeadingSlash(prompt.text) : prompt.text);
  }
  for (const auto& image : prompt.images) appendImageBlock(out, image);
  out += "]}}\n";
  return out;
}

}  // namespace vantorel
