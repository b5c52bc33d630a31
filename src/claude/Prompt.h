// What one run asks Claude Code: the system text, the turns before the last one, and the last
// user turn with its images.
#pragma once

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

struct PromptTurn {
  enum class Role { user, assistant };
  Role role = Role::user;
  std::string text;
  std::vector<PromptImage> images;
};

struct Prompt {
  std::string text;  // the last user turn
  std::vector<PromptImage> images;
  std::vector<PromptTurn> earlier;  // oldest first
  std::string system;               // empty: none
  std::optional<std::string> model;

  static Prompt plainText(std::string text, std::string system = {},
                          std::optional<std::string> model = std::nullopt) {
    Prompt p;
    p.text = std::move(text);
    p.system = std::move(system);
    p.model = std::move(model);
    return p;
  }

  // A plain prompt goes to Claude Code as text; anything more as one stream-json line.
  bool plain() const { return images.empty() && earlier.empty(); }
};

}  // namespace vantorel
