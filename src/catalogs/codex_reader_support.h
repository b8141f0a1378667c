#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::catalogs {

// Reading the members of app-server messages the same way in every reader.
// Pure; any thread.
struct CodexReaderSupport {
  // The value at a path of object members; none when a step is missing or
  // not an object.
  static const nlohmann::json* find(const nlohmann::json& value, std::initializer_list<const char*> path);
  // The string at a path; none when missing or of another type.
  static std::optional<std::string> string(const nlohmann::json& value, std::initializer_list<const char*> path);
  // When `response` has an "error" member that is an object: its "message"
  // when that is a string, else the empty text. None otherwise.
  static std::optional<std::string> errorObjectMessage(const nlohmann::json& response);
  // A turn's error code: "codexErrorInfo" of its "error" object, when a string.
  static std::optional<std::string> turnErrorCode(const nlohmann::json& turn);
  static std::string asciiLowercased(std::string_view text);
};

}  // namespace velmoran::catalogs
