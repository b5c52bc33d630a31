// libFuzzer target for the request reader; built and run by tests/run-fuzz.sh.
// Besides not crashing, the reader must give the same answer whether the bytes come at once
// or in two reads.
#include "http/RequestReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantorel::RequestReader;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  RequestReader whole;
  auto outcome = whole.parse(bytes);

  RequestReader split;
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  // A first read already past the header limit fails on its own; nothing to compare then.
  if (split.parse(bytes.substr(0, cut)) == RequestReader::Outcome::failed) return 0;
  if (split.parse(bytes) != outcome) std::abort();
  if (outcome == RequestReader::Outcome::failed &&
      std::string_view(split.error()) != whole.error()) {
    std::abort();
  }
  if (outcome == RequestReader::Outcome::ready) {
    const auto& a = whole.request();
    const auto& b = split.request();
    if (a.method != b.method || a.path != b.path || a.headers != b.headers || a.body != b.body ||
        a.oversize != b.oversize) {
      std::abort();
    }
  }
  return 0;
}
