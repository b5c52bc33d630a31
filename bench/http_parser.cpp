// The request reader on a typical browser request and on a header block at its 32 KB limit,
// and J.object on the bodies the server sends most.
#include "base/J.h"
#include "http/RequestReader.h"

#include <benchmark/benchmark.h>

namespace vantorel {
namespace {

const std::string kTypical =
    "POST /v1/ask HTTP/1.1\r\n"
    "Host: 127.0.0.1:47821\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: 64\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "Authorization: Bearer 3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"
    "Content-Type: application/json\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: */*\r\n"
    "Origin: http://localhost:5173\r\n"
    "Sec-Fetch-Site: cross-site\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: http://localhost:5173/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n"
    "{\"prompt\":\"Write a haiku about the sea.\",\"model\":\"sonnet\",\"x\":1}";

// Header lines of 64 bytes up to a terminator at offset 32768.
std::string largeHead() {
  std::string head = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; head.size() + 64 <= 32768; ++i) {
    std::string name = "X-Filler-" + std::to_string(i) + ": ";
    head += name + std::string(62 - name.size(), 'v') + "\r\n";
  }
  head += "X-Last: " + std::string(32768 - head.size() - 8, 'z');
  return head + "\r\n\r\n";
}

void ParseTypicalRequest(benchmark::State& state) {
  for (auto _ : state) {
    RequestReader reader;
    auto outcome = reader.parse(kTypical);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(reader.request());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(ParseTypicalRequest);

void ParseLargeHeaderBlock(benchmark::State& state) {
  const std::string head = largeHead();
  {
    RequestReader check;
    if (check.parse(head) != RequestReader::Outcome::ready) state.SkipWithError("not accepted");
  }
  for (auto _ : state) {
    RequestReader reader;
    auto outcome = reader.parse(head);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(reader.request());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(ParseLargeHeaderBlock);

// The header block arriving in 1 KB reads, parsed after each one as the connection does.
void ParseLargeHeaderBlockInReads(benchmark::State& state) {
  const std::string head = largeHead();
  for (auto _ : state) {
    RequestReader reader;
    RequestReader::Outcome outcome{};
    for (std::size_t n = 1024; n < head.size() + 1024; n += 1024) {
      outcome = reader.parse(std::string_view(head).substr(0, std::min(n, head.size())));
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(ParseLargeHeaderBlockInReads);

void JObjectStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto text = J::object({{"ok", true},
                           {"name", "vantorel"},
                           {"version", "0.1.0"},
                           {"claudeInstalled", true},
                           {"loggedIn", true},
                           {"paired", false}});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(JObjectStatus);

void JObjectDelta(benchmark::State& state) {
  const std::string text(200, 'a');
  for (auto _ : state) {
    auto out = J::object({{"text", text + "\n\"quoted\" \xc3\xa9"}});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(JObjectDelta);

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
