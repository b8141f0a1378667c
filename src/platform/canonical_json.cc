#include "platform/canonical_json.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/unicode_text.h"

namespace velmoran {

namespace {

bool writeValue(std::string& out, const nlohmann::json& value, int depth) {
  if (depth > CanonicalJson::kMaxDepth) return false;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out += value.dump();
      return true;
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return false;
      out += value.dump();
      return true;
    case nlohmann::json::value_t::string:
      return CanonicalJson::appendString(out, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, element, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map: iteration is already in byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!CanonicalJson::appendString(out, key)) return false;
        out += ':';
        if (!writeValue(out, element, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

bool CanonicalJson::appendString(std::string& out, std::string_view text) {
  if (!UnicodeText::isValidUtf8(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Most bytes need no escape: they go in runs, not one at a time (this
  // writer is on the path of every event the ledger stores).
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != '/'; };
  std::size_t next = 0;
  while (next < text.size()) {
    std::size_t end = next;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(next, end - next));
    if (end == text.size()) break;
    const char ch = text[end];
    next = end + 1;
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {  // the other control characters
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      }
    }
  }
  out += '"';
  return true;
}

std::optional<std::string> CanonicalJson::write(const nlohmann::json& value) {
  std::string out;
  if (!writeValue(out, value, 0)) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> CanonicalJson::parse(std::string_view text) {
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace velmoran
