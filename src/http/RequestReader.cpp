#include "http/HTTP.h"
#include "base/Text.h"

#include <utf8proc.h>

#include <cstring>

namespace vantorel {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

constexpr const char* kHeadersTooLarge = "Request headers too large.";
constexpr const char* kMalformedRequest = "Malformed request.";
constexpr const char* kMalformedRequestLine = "Malformed request line.";
constexpr const char* kMalformedHeader = "Malformed header.";
constexpr const char* kMalformedHeaderValue = "Malformed header value.";
constexpr const char* kConflictingLength = "Conflicting Content-Length.";
constexpr const char* kTransferEncoding = "Transfer-Encoding is not supported.";
constexpr const char* kInvalidLength = "Invalid Content-Length.";
constexpr const char* kBareLineFeed = "Lines must end with CRLF.";

constexpr std::size_t kMaxLengthDigits = 11;

bool isValidUTF8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    // Header blocks are nearly always ASCII: skip eight such bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

std::string_view trimSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether bytes[from, to) hold a line feed without a carriage return before it. Such a line
// end would never complete the header block, and other readers might split lines there.
bool hasBareLineFeed(std::string_view bytes, std::size_t from, std::size_t to) {
  const char* p = bytes.data() + from;
  const char* end = bytes.data() + to;
  while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
    if (p == bytes.data() || p[-1] != '\r') return true;
    ++p;
  }
  return false;
}

bool validRequestLine(std::string_view line, std::string_view& method, std::string_view& target) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  method = line.substr(0, first);
  target = line.substr(first + 1, second - first - 1);
  auto version = line.substr(second + 1);
  if (method.empty()) return false;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  return !target.empty() && target.front() == '/';
}

}  // namespace

RequestReader::Outcome RequestReader::fail(const char* message) {
  error_ = message;
  return Outcome::failed;
}

RequestReader::Outcome RequestReader::parse(std::string_view received) {
  if (error_) return Outcome::failed;
  if (!headRead_) {
    // The terminator may straddle the previous end of data, so look back three bytes.
    std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    const void* hit = nullptr;
    if (received.size() > from) {
      hit = memmem(received.data() + from, received.size() - from, kTerminator.data(),
                   kTerminator.size());
    }
    const std::size_t end = hit ? static_cast<const char*>(hit) - received.data() : received.size();
    if (end > kMaxHeaderBlock) return fail(kHeadersTooLarge);
    // Checked on every read, before the block is complete: a client that ends its lines with
    // bare line feeds would otherwise wait for an answer that never comes. The bytes before
    // searched_ were checked by an earlier call.
    if (end > searched_ && hasBareLineFeed(received, searched_, end)) return fail(kBareLineFeed);
    if (!hit) {
      searched_ = received.size();
      return Outcome::needMore;
    }
    if (const char* error = parseHead(received.substr(0, end))) return fail(error);
    bodyStart_ = end + kTerminator.size();
    headRead_ = true;
    request_.oversize = length_ > kMaxBody;
  }
  // An oversize request is complete without its body, however many bytes follow.
  if (request_.oversize) return Outcome::ready;
  if (received.size() - bodyStart_ < length_) return Outcome::needBody;
  // Bytes past the declared length (a pipelined request) are ignored.
  request_.body.assign(received.data() + bodyStart_, length_);
  return Outcome::ready;
}

const char* RequestReader::parseHead(std::string_view block) {
  if (!isValidUTF8(block)) return kMalformedRequest;

  auto lineEnd = block.find("\r\n");
  std::string_view method, target;
  if (!validRequestLine(block.substr(0, lineEnd), method, target)) return kMalformedRequestLine;

  auto& headers = request_.headers;
  while (lineEnd != std::string_view::npos) {
    block.remove_prefix(lineEnd + 2);
    lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);

    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kMalformedHeader;
    std::string key(line.substr(0, colon));
    for (char& c : key) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u > 0x7e) return kMalformedHeader;
      c = Text::asciiLower(c);
    }
    std::string_view value = trimSpaceAndTab(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return kMalformedHeaderValue;
    }

    auto [it, inserted] = headers.try_emplace(std::move(key), value);
    if (!inserted) {
      if (it->first == "content-length") {
        if (it->second != value) return kConflictingLength;
      } else {
        it->second.append(", ").append(value);
      }
    }
  }

  // Too long for the short-string buffer: built once rather than per request.
  static const std::string kTransferEncodingKey = "transfer-encoding";
  if (headers.count(kTransferEncodingKey)) return kTransferEncoding;

  if (auto it = headers.find("content-length"); it != headers.end()) {
    const std::string& text = it->second;
    if (text.empty() || text.size() > kMaxLengthDigits) return kInvalidLength;
    std::size_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return kInvalidLength;
      n = n * 10 + static_cast<std::size_t>(c - '0');  // 11 digits cannot overflow
    }
    length_ = n;
  }

  if (auto it = headers.find("expect"); it != headers.end()) {
    std::string_view v = it->second;
    constexpr std::string_view kWanted = "100-continue";
    expectsContinue_ = v.size() == kWanted.size();
    for (std::size_t i = 0; expectsContinue_ && i < v.size(); ++i) {
      expectsContinue_ = Text::asciiLower(v[i]) == kWanted[i];
    }
  }

  request_.method.assign(method);
  request_.path.assign(target.substr(0, target.find('?')));
  return nullptr;
}

}  // namespace vantorel
