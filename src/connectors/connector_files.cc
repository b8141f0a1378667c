/*
 * Builds the shell text that connectors put into hook files and helper scripts, recognises that
 * text again later, and reads and writes JSON within fixed limits. hookCommand and isOwnEntry
 * depend on the same prefix: if it changes, entries written earlier are no longer recognised as
 * ours. Outside text goes through parseJson, whose refusals carry a position but none of the text,
 * and comes back out as compactForm or prettyForm. Failures are returned as values.
 */
#include "connectors/connector_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/canonical_json.h"

namespace velmoran::connectors {

std::string ConnectorFiles::quotePath(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new quote opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ConnectorFiles::helperScriptText(std::string_view executablePath, std::string_view helperSwitch) {
  // The export passes the marker on to the executable, and exec puts the executable in the shell's
  // place, so the caller gets its exit status directly. The switch goes in unquoted and must be
  // one plain shell word.
  std::string text = "#!/bin/sh\nexport ";
  text += kMarker;
  text += "\nexec ";
  text += quotePath(executablePath);
  text += ' ';
  text += helperSwitch;
  text += '\n';
  return text;
}

std::string ConnectorFiles::hookCommand(std::string_view helperPath, std::string_view helperSwitch) {
  // The prefix ends in a space, so the shell reads it as a variable assignment for this one
  // command.
  std::string command(kOwnedCommandPrefix);
  command += quotePath(helperPath);
  command += ' ';
  command += helperSwitch;
  return command;
}

bool ConnectorFiles::isOwnEntry(const nlohmann::json& entry) {
  if (!entry.is_object() || entry.empty()) return false;
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  // The prefix's final space counts: a command starting VELMORAN_HOOK_MARKER=velmoran2 is not
  // ours, nor is one with the marker further along.
  return command->get_ref<const std::string&>().starts_with(kOwnedCommandPrefix);
}

bool ConnectorFiles::isListOfObjects(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  // An empty array passes, as it holds no element of the wrong shape.
  for (const auto& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

std::optional<std::string> ConnectorFiles::applicationExecutablePath() {
  // A relative APPIMAGE is ignored, because the path is written into a script that may run from a
  // different working directory.
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') return std::string(image);
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length has to come from its return value.
  std::string path(buffer, static_cast<std::size_t>(n));
  // The kernel marks an executable replaced while running; the new file at
  // the same path is the one to run next time.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<ConnectorFiles::Kind, FileError> ConnectorFiles::kindOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist there. Other
    // failures, such as a denied search, stay errors so that a caller does not take "unknown" for
    // "absent".
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return Err(FileError::fromErrno("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::RegularFile;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

std::string ConnectorFiles::JsonRefusal::reason() const {
  using Code = CanonicalJsonError::Code;
  switch (code) {
    case Code::Malformed:
      return "第 " + std::to_string(position.line) + " 行第 " + std::to_string(position.column) + " 列，" +
             (endedEarly ? "内容在 JSON 结束前中断" : "语法错误");
    case Code::TooDeep: return "嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层";
    case Code::TooManyValues: return "超过 " + std::to_string(kMaxJsonValues) + " 个值";
    case Code::DeadlinePassed: return "读取超时";
  }
  return "语法错误";
}

Result<nlohmann::json, ConnectorFiles::JsonRefusal> ConnectorFiles::parseJson(std::string_view text) {
  // No deadline: the value budget and kMaxFileBytes already bound the time.
  auto value = CanonicalJson::parseBounded(text, {kMaxJsonValues, kMaxJsonDepth, std::nullopt});
  if (value.ok()) return std::move(value).value();
  const CanonicalJsonError& error = value.error();
  JsonRefusal refusal;
  refusal.code = error.code;
  if (error.code == CanonicalJsonError::Code::Malformed) {
    // Worked out here while the text is at hand; reason() has only the stored numbers to go on.
    refusal.position = error.positionIn(text);
    refusal.endedEarly = error.endedEarly(text);
  }
  return Err(refusal);
}

nlohmann::json ConnectorFiles::parseJsonOrNull(std::string_view text) {
  auto value = parseJson(text);
  // The JSON text "null" gives this same result, so a caller that must tell it from a refusal
  // needs parseJson.
  return value.ok() ? std::move(value).value() : nlohmann::json();
}

Result<ConnectorFiles::Contents, FileError> ConnectorFiles::readRegularFile(const std::string& path) {
  Contents contents;
  auto bytes = PrivateFiles::read(path, kMaxFileBytes, &contents.mode);
  if (!bytes.ok()) return Err(bytes.error());
  contents.bytes = std::move(bytes).value();
  return contents;
}

std::optional<std::string> ConnectorFiles::compactForm(const nlohmann::json& value) {
  return CanonicalJson::write(value);
}

std::optional<std::string> ConnectorFiles::prettyForm(const nlohmann::json& value) {
  // Only for files people read and edit: indentation is free here, and the
  // depth was already bounded when the compact form was made.
  if (!CanonicalJson::write(value)) return std::nullopt;
  // dump throws on a string that is not valid UTF-8; that becomes no value here, so callers have
  // one kind of failure to check.
  try {
    return value.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmoran::connectors
