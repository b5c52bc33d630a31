#include "base/J.h"

#include "base/Text.h"

namespace vantorel::J {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0xe2:
        // U+2028 and U+2029 are valid in a JSON string, but readers that split lines on them
        // (JavaScript before ES2019, Python's splitlines) would cut the line in two.
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(ch);
        }
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Returns false when the value cannot be written as JSON.
bool write(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::number_float:
      // nlohmann writes the shortest text that reads back as the same double, and null for
      // NaN and infinities.
      out += v.dump();
      return true;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!Text::isValidUTF8(s)) return false;
      writeString(out, s);
      return true;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!Text::isValidUTF8(k)) return false;
        writeString(out, k);
        out.push_back(':');
        if (!write(out, e)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  writeString(out, s);
}

std::string value(const Value& v) {
  std::string out;
  if (!write(out, v)) return "null";
  return out;
}

std::string object(const Pairs& pairs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out.push_back(',');
    first = false;
    if (!Text::isValidUTF8(k)) return "null";
    writeString(out, k);
    out.push_back(':');
    // A member whose value cannot be written becomes null; the rest of the object stands.
    std::size_t mark = out.size();
    if (!write(out, v)) {
      out.resize(mark);
      out += "null";
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace vantorel::J
