// The prompt routes in the shapes of OpenAI's Chat Completions and Responses APIs and
// Anthropic's Messages API,
// over the same pairing, Claude Code and run-slot checks as the agent's own ask.
#include "server/AnthropicMessages.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "server/OpenAIChat.h"
#include "server/OpenAIResponses.h"
#include "server/VantorelServer.h"
#include "store/Store.h"

#include <chrono>
#include <memory>

namespace vantorel {
namespace {

// How one run's events reach the connection: streamed as they come, or as one answer once the
// run is over. Its calls come one at a time: opening() before the run starts, then the run's
// events on its strand.
class ApiAnswer {
 public:
  ApiAnswer(VantorelServer::ConnPtr conn, std::string origin, Dialect dialect,
            std::unique_ptr<AnswerWriter> writer, bool stream)
      : conn_(std::move(conn)),
        origin_(std::move(origin)),
        dialect_(dialect),
        writer_(std::move(writer)),
        stream_(stream) {}

  void opening() {
    if (!stream_) return;
    conn_->startSSE(origin_);
    conn_->sendStreamBytes(writer_->opening());
  }

  void event(const std::string& name, const std::string& data) {
    auto parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (stream_) {
      if (auto bytes = writer_->event(name, parsed); !bytes.empty()) {
        conn_->sendStreamBytes(std::move(bytes));
      }
    } else if (name == "done") {
      conn_->sendJSON(200, writer_->single(parsed), origin_, false);
    } else if (name == "error") {
      auto error = runError(parsed);
      conn_->sendJSON(error.status, errorBody(dialect_, error), origin_, false,
                      errorHeaders(dialect_, error));
    }
  }

 private:
  VantorelServer::ConnPtr conn_;
  std::string origin_;
  Dialect dialect_;
  std::unique_ptr<AnswerWriter> writer_;
  bool stream_;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A prompt route's request, read before its run: the pairing comes before the body, so an
// unpaired caller learns nothing about body rules.
struct ApiCall {
  std::string appName;
  Prompt prompt;
  std::shared_ptr<ApiAnswer> answer;
};

std::string pairedApp(Store& store, const Request& req, const std::string& origin) {
  auto pairing = store.findPaired(origin, apiKey(req));
  if (!pairing) throw HTTPError(401, "unauthorized", "Not paired.");
  return pairing->appName;
}

// Plain functions, not coroutines: the coroutine bodies only await, so no temporary of these
// steps lives in a coroutine frame.
ApiCall openAICall(Store& store, const Request& req, const std::string& origin,
                   const VantorelServer::ConnPtr& conn) {
  ApiCall out{pairedApp(store, req, origin), {}, nullptr};
  auto body = jsonBody(req);
  auto call = openAIChatCallOf(body);
  auto writer = std::make_unique<OpenAIChatWriter>(
      answerId("chatcmpl-"), unixNow(), call.prompt.model.value_or("default"), call.includeUsage);
  out.answer =
      std::make_shared<ApiAnswer>(conn, origin, Dialect::openAI, std::move(writer), call.stream);
  out.prompt = std::move(call.prompt);
  return out;
}

ApiCall openAIResponsesCall(Store& store, const Request& req, const std::string& origin,
                            const VantorelServer::ConnPtr& conn) {
  ApiCall out{pairedApp(store, req, origin), {}, nullptr};
  auto body = jsonBody(req);
  auto call = openAIResponsesCallOf(body);
  auto writer = std::make_unique<OpenAIResponsesWriter>(answerId("resp_"), unixNow(),
                                                        call.prompt.model.value_or("default"),
                                                        std::move(call.namespaces));
  out.answer =
      std::make_shared<ApiAnswer>(conn, origin, Dialect::openAI, std::move(writer), call.stream);
  out.prompt = std::move(call.prompt);
  return out;
}

ApiCall anthropicCall(Store& store, const Request& req, const std::string& origin,
                      const VantorelServer::ConnPtr& conn) {
  ApiCall out{pairedApp(store, req, origin), {}, nullptr};
  auto body = jsonBody(req);
  auto call = anthropicCallOf(body);
  auto writer = std::make_unique<AnthropicMessagesWriter>(answerId("msg_"),
                                                          call.prompt.model.value_or("default"));
  out.answer =
      std::make_shared<ApiAnswer>(conn, origin, Dialect::anthropic, std::move(writer), call.stream);
  out.prompt = std::move(call.prompt);
  return out;
}

// The request as the API of its route reads it.
ApiCall apiCallOf(Store& store, const Request& req, const std::string& origin,
                  const VantorelServer::ConnPtr& conn) {
  if (req.path == "/v1/chat/completions") return openAICall(store, req, origin, conn);
  if (req.path == "/v1/responses") return openAIResponsesCall(store, req, origin, conn);
  return anthropicCall(store, req, origin, conn);
}

}  // namespace

asio::awaitable<void> VantorelServer::apiPrompt(const Request& req, ConnPtr conn,
                                                const std::string& origin) {
  ApiCall call = apiCallOf(store_, req, origin, conn);
  auto grant = co_await grantRun(origin);
  call.answer->opening();
  startRun(std::move(grant), std::move(call.prompt), conn, origin, call.appName,
           [answer = call.answer](const std::string& event, const std::string& data) {
             answer->event(event, data);
           });
}

}  // namespace vantorel
