/*
 * Writes JSON values as one fixed text, with sorted keys, no spaces and a single way to escape
 * each string, and reads JSON under limits on depth, value count and time. Writing recurses
 * through the value and appends to one string; the first part with no canonical form makes each
 * level return false, and the partial text is dropped. Reading takes two passes: a counting pass
 * that builds nothing decides whether the text is acceptable, and only then is the tree built. A
 * refusal carries how many values were seen and, for malformed text, the position from which a
 * line and column are worked out.
 */
#include "platform/canonical_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/unicode_text.h"

namespace velmoran {

namespace {

// On false, `out` is left with partial text that the caller must discard. The root is at depth 0,
// so in [[1]] the 1 is at depth 2; the bound also keeps the recursion from running through the
// stack.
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
      // JSON has no NaN or infinity, and dump would write null for them, silently turning a number
      // into something else.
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

// Reads the text through without building it: counts values and depth, and
// stops at the first limit passed.
class LimitCounter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The budget is the smaller of the caller's and the one the text's length allows. `limits` is
  // held by reference, so it must outlive the counter.
  LimitCounter(const CanonicalJson::ParseLimits& limits, std::size_t textBytes)
      : limits_(limits), maxValues_(std::min(limits.maxValues, CanonicalJson::valueBudgetFor(textBytes))) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // A key does not count by itself: {"a":1} is two values, the object and the 1.
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Only the position is kept: the parser's message quotes the text.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!refusal_) refusal_ = CanonicalJsonError::Code::Malformed;
    bytesRead_ = position;
    return false;
  }

  std::optional<CanonicalJsonError::Code> refusal() const { return refusal_; }
  std::uint64_t valuesSeen() const { return values_; }
  std::size_t bytesRead() const { return bytesRead_; }

 private:
  // A clock read costs about as much as reading a few hundred values.
  static constexpr std::uint64_t kDeadlineCheckInterval = 4096;

  bool value() {
    ++values_;
    if (values_ > maxValues_) return refuse(CanonicalJsonError::Code::TooManyValues);
    // A remainder of 1 makes the first value read the clock, then the 4097th and so on, so a
    // deadline already past is noticed even in a short text.
    if (limits_.deadline && values_ % kDeadlineCheckInterval == 1 &&
        std::chrono::steady_clock::now() >= *limits_.deadline) {
      return refuse(CanonicalJsonError::Code::DeadlinePassed);
    }
    return true;
  }
  // A container counts as a value too, but one past the depth limit is refused before it is
  // counted: with maxDepth 2, [[[ stops at the third bracket with two values seen.
  bool open() {
    if (++depth_ > limits_.maxDepth) return refuse(CanonicalJsonError::Code::TooDeep);
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  // The false goes back through the callback to sax_parse, which then stops reading and returns
  // false itself.
  bool refuse(CanonicalJsonError::Code code) {
    refusal_ = code;
    return false;
  }

  const CanonicalJson::ParseLimits& limits_;
  const std::uint64_t maxValues_;
  std::uint64_t values_ = 0;
  int depth_ = 0;
  // Set by parse_error alone, so it stays 0 when a limit ended the reading.
  std::size_t bytesRead_ = 0;
  std::optional<CanonicalJsonError::Code> refusal_;
};

}  // namespace

std::string CanonicalJsonError::description() const {
  const std::string read = " (" + std::to_string(valuesSeen) + " values read)";
  switch (code) {
    case Code::Malformed: return "not one JSON value" + read;
    case Code::TooDeep: return "JSON nested too deep" + read;
    case Code::TooManyValues: return "JSON over the value budget" + read;
    case Code::DeadlinePassed: return "JSON parse past its deadline" + read;
  }
  return "not one JSON value" + read;
}

// Walks the bytes before the broken one. If the x in "[1,\n x" breaks the text, bytesRead is 6 and
// five bytes are walked: the newline starts a new line at column 1, and the space moves it to
// column 2, where the x stands.
CanonicalJsonError::Position CanonicalJsonError::positionIn(std::string_view text) const {
  // The byte that broke the text, or the end when it ran out.
  const std::size_t broken = bytesRead == 0 ? 0 : std::min(bytesRead - 1, text.size());
  Position at;
  for (std::size_t i = 0; i < broken; ++i) {
    // UTF-8 continuation bytes (10xxxxxx) do not move the column, so a two-byte letter counts as
    // one.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

bool CanonicalJson::appendString(std::string& out, std::string_view text) {
  // Checked before anything is appended, so a refused string leaves `out` as it was.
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
    // The run is empty when two escaped characters stand side by side.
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

// Drops the reason for a refusal; parseBounded gives it.
std::optional<nlohmann::json> CanonicalJson::parse(std::string_view text) {
  auto value = parseBounded(text, kDefaultParseLimits);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

Result<nlohmann::json, CanonicalJsonError> CanonicalJson::parseBounded(std::string_view text,
                                                                      const ParseLimits& limits) {
  LimitCounter counter(limits, text.size());
  // strict refuses text that goes on after the first value, so "1 2" is malformed.
  const bool whole = nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                                               nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!whole) {
    return Err(CanonicalJsonError{counter.refusal().value_or(CanonicalJsonError::Code::Malformed),
                                  counter.valuesSeen(), counter.bytesRead()});
  }
  // Reads the text a second time, now building the tree, whose size the counting pass has already
  // bounded.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value, which must not reach the
  // caller as a result.
  if (value.is_discarded()) return Err(CanonicalJsonError{CanonicalJsonError::Code::Malformed, counter.valuesSeen()});
  return value;
}

}  // namespace velmoran
