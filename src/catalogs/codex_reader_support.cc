/*
 * Walks parsed app-server messages by member path; the string, error message and error code
 * lookups all rest on find, so a missing step or a wrong type gives none instead of a throw.
 */
#include "catalogs/codex_reader_support.h"

#include <nlohmann/json.hpp>

namespace velmoran::catalogs {

const nlohmann::json* CodexReaderSupport::find(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* current = &value;
  for (const char* key : path) {
    if (!current->is_object()) return nullptr;
    const auto found = current->find(key);
    if (found == current->end()) return nullptr;
    // Moves a pointer without copying, so the result points into value and is valid only while
    // that document lives unchanged; an empty path gives value itself.
    current = &*found;
  }
  return current;
}

std::optional<std::string> CodexReaderSupport::string(const nlohmann::json& value,
                                                      std::initializer_list<const char*> path) {
  const auto* found = find(value, path);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> CodexReaderSupport::errorObjectMessage(const nlohmann::json& response) {
  const auto* error = find(response, {"error"});
  if (!error || !error->is_object()) return std::nullopt;
  return string(*error, {"message"}).value_or(std::string());
}

std::optional<std::string> CodexReaderSupport::turnErrorCode(const nlohmann::json& turn) {
  return string(turn, {"error", "codexErrorInfo"});
}

std::string CodexReaderSupport::asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmoran::catalogs
