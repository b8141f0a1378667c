#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_app_server_connection.h"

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

  // The descriptions every app-server reader with coded texts gives for a
  // connection that cannot start.
  static constexpr std::string_view kExecutableNotFoundText = "codex_executable_not_found：没有找到本机 Codex 命令。";
  static constexpr std::string_view kNodeNotFoundText =
      "codex_node_not_found：找不到运行 Codex 所需的 node；请检查本机 node/codex PATH。";
  static constexpr std::string_view kAppServerUnavailableText =
      "codex_app_server_unavailable：Codex app-server 无法启动或通信失败。";

  // What each reader makes of the connection's failures: the three it tells
  // apart, and one code for all the rest.
  template <typename Code>
  struct ConnectionFailureCodes {
    Code executableUnavailable;
    Code nodeUnavailable;
    Code timedOut;
    Code otherwise;
  };
  template <typename Code>
  static Code mapConnectionFailure(const CodexAppServerConnectionError& error,
                                   const ConnectionFailureCodes<Code>& codes) {
    using Connection = CodexAppServerConnectionError::Code;
    switch (error.code) {
      case Connection::ExecutableUnavailable:
        return codes.executableUnavailable;
      case Connection::NodeUnavailable:
        return codes.nodeUnavailable;
      case Connection::TimedOut:
        return codes.timedOut;
      case Connection::UnexpectedEOF:
      case Connection::WriteFailed:
      case Connection::MalformedResponse:
      case Connection::ServerError:
      case Connection::ProcessUnavailable:
      case Connection::InvalidMessage:
        break;
    }
    return codes.otherwise;
  }
};

}  // namespace velmoran::catalogs
