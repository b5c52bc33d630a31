// What one run asks Claude Code: the system text, the turns before the last one, the last user
// turn with its images, documents and tool results, the app's tools and the shape its answer
// must take.
#pragma once

#include "claude/Tools.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel {

// An image as the page sent it: base64 data of a PNG, JPEG, GIF or WebP picture.
struct PromptImage {
  std::string mediaType;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string base64;
};

// A document as the page sent it: a PDF as base64 data, or a text file's text.
struct PromptDocument {
  enum class Kind { pdf, text };
  Kind kind = Kind::pdf;
  std::string data;   // base64 for a PDF, the text itself for a text file
  std::string title;  // the file's name; empty: none
};

struct PromptTurn {
  enum class Role { user, assistant };
  Role role = Role::user;
  std::string text;
  std::vector<PromptImage> images;
  // The members below may be left out where a turn is written in braces.
  std::vector<PromptDocument> documents{};
  std::vector<ToolCall> calls{};      // an assistant turn's calls of the app's tools
  std::vector<ToolResult> results{};  // a user turn's results of such calls, before its text
};

struct Prompt {
  std::string text;  // the last user turn
  std::vector<PromptImage> images;
  std::vector<PromptDocument> documents;
  std::vector<ToolResult> results;  // of the last user turn, before its text
  std::vector<PromptTurn> earlier;  // oldest first
  std::string system;               // empty: none
  std::optional<std::string> model;
  // A JSON Schema of an object, as compact JSON text: the answer is then a value of it, not
  // prose. None: a text answer.
  std::optional<std::string> schema;
  // The app's tools that the model may call: the run ends with the model's first answer, and
  // the calls in it are the app's to run. None: Claude Code runs without tools.
  std::vector<PromptTool> tools;
  ToolChoice toolChoice;

  static Prompt plainText(std::string text, std::string system = {},
                          std::optional<std::string> model = std::nullopt) {
    Prompt p;
    p.text = std::move(text);
    p.system = std::move(system);
    p.model = std::move(model);
    return p;
  }

  // A plain prompt goes to Claude Code as text; anything more as one stream-json line.
  bool plain() const {
    return images.empty() && documents.empty() && earlier.empty() && results.empty() &&
           tools.empty();
  }
};

}  // namespace vantorel
