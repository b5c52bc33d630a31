// libFuzzer target for the request checks; built and run by tests/run-fuzz.sh.
// Input: Host, Origin and Authorization values and the body, separated by NUL bytes; a
// leading "!" marks the body as oversize. Besides not crashing, every refusal must be one of
// the answers the checks give, and whatever passes must hold what the endpoints rely on
// (an admitted origin is one a browser could send; the site a refusal covers is its host's).
#include "base/Text.h"
#include "server/Checks.h"

#include <cstdlib>
#include <set>

namespace {

using vantorel::HTTPError;
using vantorel::Request;
namespace Text = vantorel::Text;

void require(bool condition) {
  if (!condition) std::abort();
}

void requireRefusal(const HTTPError& e, const std::set<std::pair<int, std::string>>& allowed) {
  require(allowed.contains({e.status, e.code}));
}

bool isClean(const std::string& text) {
  return Text::toValidUTF8(text) == text && Text::trim(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request req;
  if (input.starts_with('!')) {
    req.oversize = true;
    input.remove_prefix(1);
  }
  const char* names[] = {"host", "origin", "authorization"};
  for (const char* name : names) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    req.headers[name] = std::string(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  req.body = std::string(input);

  try {
    const std::string& origin = vantorel::admittedOrigin(req);
    // scheme "://" host [":" port]: nothing a browser leaves out of an origin.
    auto separator = origin.find("://");
    require(separator != std::string::npos && separator > 0);
    std::string_view rest = std::string_view(origin).substr(separator + 3);
    require(!rest.empty() && rest.find_first_of("/?#@, \t\r\n%") == std::string_view::npos);
    require(!rest.ends_with('.') && !rest.ends_with(':'));
    for (unsigned char c : origin) require(c > 0x20 && c < 0x7f);
    // A refusal extends at most to a domain that the origin's host lies in.
    if (auto site = vantorel::siteOf(origin)) {
      std::string_view host = rest.substr(0, rest.find(':'));
      require(!site->empty() && host.ends_with(*site) &&
              (host.size() == site->size() || host[host.size() - site->size() - 1] == '.'));
    }
  } catch (const HTTPError& e) {
    requireRefusal(e, {{403, "bad_host"}, {400, "origin_required"}, {400, "bad_request"}});
  }

  if (auto token = vantorel::bearer(req)) {
    require(!token->empty() && token->find_first_of(" \t\r\n") == std::string::npos);
  }

  nlohmann::json body;
  try {
    body = vantorel::jsonBody(req);
  } catch (const HTTPError& e) {
    requireRefusal(e, {{400, "bad_request"}, {413, "payload_too_large"}});
    return 0;
  }
  require(body.is_object());

  try {
    std::string name = vantorel::appNameOf(body);
    const auto units = Text::utf16Length(name);
    require(units >= 1 && units <= 60 && isClean(name));
    require(Text::withoutControlOrFormat(name) == name);  // nothing that cannot be seen
  } catch (const HTTPError& e) {
    requireRefusal(e, {{400, "bad_request"}});
  }

  try {
    auto fields = vantorel::askFieldsOf(body);
    const auto units = Text::utf16Length(fields.prompt);
    require(units >= 1 && units <= 100000);
    require(Text::utf16Length(fields.system) <= 20000);
    require(!fields.model || *fields.model == "haiku" || *fields.model == "sonnet" ||
            *fields.model == "opus");
    require(fields.images.size() <= 20);
    for (const auto& image : fields.images) {
      require(vantorel::isImageType(image.mediaType) && vantorel::isBase64(image.base64));
    }
    for (const auto& turn : fields.earlier) require(Text::utf16Length(turn.text) <= 100000);
    if (fields.schema) {
      require(fields.schema->size() <= vantorel::kMaxSchemaBytes);
      require(nlohmann::json::parse(*fields.schema, nullptr, false).is_object());
    }
  } catch (const HTTPError& e) {
    requireRefusal(e, {{400, "bad_request"}});
  }
  return 0;
}
