/*
 * Gates a hook's raw JSON, reads typed fields from it and closes the event built from them.
 * parseObject checks size and shape, HookInputFields reads the parsed object, and finish seals and
 * validates the result. The typed getters go through find and share ok_, which starts true and is
 * never set back, so one wrong type marks the whole input; ok() therefore has to be checked after
 * the last read. integralValue serves integer fields and exit codes alike.
 */
#include "intake/hook_projection_rules.h"

#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "ledger/agent_event_validator.h"
#include "platform/canonical_json.h"
#include "platform/sha256.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

// Doubles hold every integer up to 2^53 exactly; from 2^63 on the value no
// longer fits a signed 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<std::int64_t> integralValue(const nlohmann::json& value) {
  // The library also counts unsigned values as integers, so this test must come first; otherwise
  // 2^63 would be read as signed and turn negative.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The upper bound is exclusive because INT64_MAX has no exact double and would round to 2^63,
    // whose cast is undefined; -2^63 is exactly INT64_MIN and passes. So 3.0 gives 3, while 3.5
    // gives none.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwoTo63 || d >= kTwoTo63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// JSON true or the number 1.
bool isTrueFlag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1.0;
  return false;
}

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  // Fails when the directory was removed or its path with the closing NUL exceeds the buffer; the
  // root then stands in.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  // Cuts the zero padding behind the path, which would otherwise become part of the name.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

std::optional<nlohmann::json> HookProjectionRules::parseObject(std::string_view input) {
  if (input.size() > kMaxInputBytes) return std::nullopt;
  auto value = CanonicalJson::parse(input);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string HookProjectionRules::digest(std::string_view text) { return Sha256::hex(text); }

std::string HookProjectionRules::joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (const auto part : parts) {
    // The flag, not an empty `out`, decides on the bar, so empty parts keep their place: "", "x"
    // gives "|x".
    if (!first) out += '|';
    first = false;
    out.append(part);
  }
  return out;
}

std::string HookProjectionRules::childSessionID(std::string_view sessionID, std::string_view agentID) {
  return "subagent:" + digest(joined({sessionID, agentID}));
}

std::optional<std::string> HookProjectionRules::safeValue(const std::optional<std::string>& value) {
  if (!value || !UnicodeText::isSafeLabel(*value, kMaxValueBytes)) return std::nullopt;
  return value;
}

std::optional<std::string> HookProjectionRules::safeProjectName(std::string_view name) {
  if (!UnicodeText::isSafeLabel(name, kMaxProjectNameBytes)) return std::nullopt;
  return std::string(name);
}

std::string HookProjectionRules::lastPathComponent(std::string_view path) {
  // Declared outside the block because `path` may become a view into it and is read until the
  // return.
  std::string resolved;
  if (path.empty() || path.front() != '/') {
    resolved = currentDirectory();
    if (!path.empty()) resolved.append("/").append(path);
    path = resolved;
  }
  // Stops at one character, so "///" shrinks to "/" and meets the root test below. Dots are not
  // resolved: "a/.." gives "..".
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  if (path == "/") return "/";
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string HookProjectionRules::lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they never fall in this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HookProjectionRules::uppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The signs are tried in order and the first failure decides; a sign that reports success does not
// end the search. With "is_error" false and "exit_code" 2 the result is "tool_exit_nonzero". The
// views returned point to literals, so they outlive the input.
std::optional<std::string_view> HookProjectionRules::postToolFailureCode(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  const auto response = input.find("tool_response");
  if (response == input.end() || !response->is_object()) return std::nullopt;
  const auto& r = *response;
  if (const auto it = r.find("is_error"); it != r.end() && isTrueFlag(*it)) return "tool_reported_error";
  if (const auto it = r.find("isError"); it != r.end() && isTrueFlag(*it)) return "tool_reported_error";
  // Any value except null counts here, even false or an empty text.
  if (const auto it = r.find("error"); it != r.end() && !it->is_null()) return "tool_reported_error";
  if (const auto it = r.find("exit_code"); it != r.end()) {
    // A boolean code reads as 0 or 1; text or a fraction gives no code and leaves the decision to
    // "status".
    std::optional<std::int64_t> code = it->is_boolean() ? std::optional<std::int64_t>(it->get<bool>() ? 1 : 0)
                                                        : integralValue(*it);
    if (code && *code != 0) return "tool_exit_nonzero";
  }
  if (const auto it = r.find("status"); it != r.end() && it->is_string()) {
    const std::string status = HookProjectionRules::lowercased(it->get_ref<const std::string&>());
    if (status == "error" || status == "failed" || status == "failure") return "tool_reported_error";
  }
  return std::nullopt;
}

std::optional<ledger::NormalizedEvent> HookProjectionRules::finish(ledger::NormalizedEvent event) {
  // Taken from the payload as it stands now; changing the payload afterwards would leave the
  // digest stale.
  event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
  if (!ledger::AgentEventValidator::validate(event).ok()) return std::nullopt;
  return event;
}

// The pointer leads into the borrowed object and holds only while that object lives unchanged.
const nlohmann::json* HookInputFields::find(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> HookInputFields::text(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  // Absent and wrongly typed both return none; only ok() tells them apart.
  if (!value->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<bool> HookInputFields::boolean(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) {
    ok_ = false;
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::int64_t> HookInputFields::integer(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  auto number = value->is_number() ? integralValue(*value) : std::nullopt;
  // Numbers that are fractional or out of range land here too, not only other types.
  if (!number) ok_ = false;
  return number;
}

std::optional<std::vector<std::string>> HookInputFields::textList(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const auto& element : *value) {
    // One bad element, null included, discards the whole list; an empty array still gives an empty
    // list, not none.
    if (!element.is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    list.push_back(element.get<std::string>());
  }
  return list;
}

// A reader built on the nested object has its own ok(), which must be checked as well.
const nlohmann::json* HookInputFields::object(std::string_view key) {
  const auto* value = find(key);
  if (value != nullptr && !value->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return value;
}

}  // namespace velmoran::intake
