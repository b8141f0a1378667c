#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/private_files.h"
#include "platform/result.h"

namespace velmoran::connectors {

// The file rules every connector follows when it writes into another
// program's configuration: the ownership marker that tells our lines from
// everybody else's, the hook command and helper-script forms, and the
// careful reading of files. A final link is never followed into a read;
// writes go through a ConnectorFolder. Stateless; blocking; any thread.
struct ConnectorFiles {
  static constexpr std::string_view kMarker = "VELMORAN_HOOK_MARKER=velmoran";
  // A hook command is ours exactly when it begins with this.
  static constexpr std::string_view kOwnedCommandPrefix = "VELMORAN_HOOK_MARKER=velmoran ";
  // Larger configuration files are refused, not read.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
  // Deeper JSON from another program is refused before anything walks it:
  // copies and comparisons of a value recurse once per level, and what is
  // deeper cannot be written back anyway.
  static constexpr int kMaxJsonDepth = CanonicalJson::kMaxDepth;
  // A configuration kept by hand holds a few thousand values; this many
  // builds at most some 16 MB, where a 16 MB file of "{}," would take 460.
  static constexpr std::uint64_t kMaxJsonValues = std::uint64_t{1} << 17;
  // Temporary files of replaceIfUnchanged: ".<name>" + this + a random suffix.
  static constexpr std::string_view kTemporaryInfix = ".velmoran-tmp-";

  // What is at a path, without following a final link.
  enum class Kind { Missing, RegularFile, Directory, Link, Other };

  struct Contents {
    std::string bytes;
    mode_t mode = 0;  // the permission bits
  };

  // Why outside JSON text was refused, in fixed words and numbers: where
  // it broke and how, never a byte of it (the parser's own message quotes
  // the text, and these reasons reach health lines and diagnostics).
  struct JsonRefusal {
    CanonicalJsonError::Code code = CanonicalJsonError::Code::Malformed;
    CanonicalJsonError::Position position;  // Malformed only
    bool endedEarly = false;                // Malformed: the text ran out first

    // "第 3 行第 14 列，语法错误", "嵌套超过 256 层", ...
    std::string reason() const;
  };

  // What ConnectorFolder::replaceIfUnchanged found.
  enum class Replacement { Written, ChangedSinceRead };

  // 'path' for the shell, each ' written as '\''.
  static std::string quotePath(std::string_view path);
  // "#!/bin/sh", the exported marker, and exec of the executable with the switch.
  static std::string helperScriptText(std::string_view executablePath, std::string_view helperSwitch);
  // The marker, the quoted helper-script path and the switch, on one line.
  static std::string hookCommand(std::string_view helperPath, std::string_view helperSwitch);
  // A non-empty object whose "command" is a string with the owned prefix.
  static bool isOwnEntry(const nlohmann::json& entry);
  // A JSON array all of whose elements are objects.
  static bool isListOfObjects(const nlohmann::json& value);

  // The running executable: $APPIMAGE when set (the file the user keeps),
  // else /proc/self/exe resolved, without a " (deleted)" suffix.
  static std::optional<std::string> applicationExecutablePath();

  [[nodiscard]] static Result<Kind, FileError> kindOf(const std::string& path);

  // A regular file read without following a final link, checked with fstat
  // on the open descriptor; at most kMaxFileBytes.
  [[nodiscard]] static Result<Contents, FileError> readRegularFile(const std::string& path);
  // Parses JSON text from another program: nesting past kMaxJsonDepth or
  // more than kMaxJsonValues values is refused before any value is built.
  [[nodiscard]] static Result<nlohmann::json, JsonRefusal> parseJson(std::string_view text);
  // The same parse for readers to whom a refused text is no value: null then.
  static nlohmann::json parseJsonOrNull(std::string_view text);
  // While an object lives, `hook` runs on this thread in every
  // ConnectorFolder::replaceIfUnchanged between writing the temporary file
  // and checking the file, with the file's path: a test edits the file in
  // that window.
  class ReplaceWindowForTesting {
   public:
    explicit ReplaceWindowForTesting(std::function<void(const std::string& path)> hook);
    ~ReplaceWindowForTesting();
    ReplaceWindowForTesting(const ReplaceWindowForTesting&) = delete;
    ReplaceWindowForTesting& operator=(const ReplaceWindowForTesting&) = delete;

   private:
    std::function<void(const std::string& path)> hook_;
  };

  // Compact, keys sorted: the form two configurations are compared in.
  static std::optional<std::string> compactForm(const nlohmann::json& value);
  // Indented, keys sorted, with a final newline: the form files are written in.
  static std::optional<std::string> prettyForm(const nlohmann::json& value);
};

}  // namespace velmoran::connectors
