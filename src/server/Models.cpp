// GET /v1/models: the three model aliases, in one object that the OpenAI and the Anthropic
// clients both read as their model list.
#include "base/J.h"
#include "server/Checks.h"
#include "server/VantorelServer.h"
#include "store/Store.h"

namespace vantorel {
namespace {

struct ModelAlias {
  const char* id;
  const char* displayName;
};
constexpr ModelAlias kModelAliases[] = {
    {"haiku", "Claude Haiku (latest)"},
    {"sonnet", "Claude Sonnet (latest)"},
    {"opus", "Claude Opus (latest)"},
};
// The aliases follow Claude Code's newest models; the date the lists ask for is fixed.
constexpr std::int64_t kListedAt = 1735689600;
constexpr const char* kListedAtText = "2025-01-01T00:00:00Z";

std::string modelsBody() {
  auto data = nlohmann::json::array();
  for (const auto& alias : kModelAliases) {
    data.push_back({{"id", alias.id},
                    {"object", "model"},
                    {"created", kListedAt},
                    {"owned_by", "anthropic"},
                    {"type", "model"},
                    {"display_name", alias.displayName},
                    {"created_at", kListedAtText}});
  }
  return J::object({{"object", "list"},
                    {"data", std::move(data)},
                    {"has_more", false},
                    {"first_id", kModelAliases[0].id},
                    {"last_id", std::end(kModelAliases)[-1].id}});
}

}  // namespace

asio::awaitable<void> VantorelServer::models(const Request& req, ConnPtr conn,
                                             const std::string& origin) {
  if (!store_.findPaired(origin, apiKey(req))) throw HTTPError(401, "unauthorized", "Not paired.");
  conn->sendJSON(200, modelsBody(), origin, false);
  co_return;
}

}  // namespace vantorel
