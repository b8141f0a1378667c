#pragma once

#include <sys/types.h>

#include <cstddef>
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
// careful reading, backing up and replacing of files. Links are never
// followed into a read or a write. Stateless; blocking; any thread.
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
  // Temporary files of replace(): ".<name>" + this + a random suffix.
  static constexpr std::string_view kTemporaryInfix = ".velmoran-tmp-";

  // What is at a path, without following a final link.
  enum class Kind { Missing, RegularFile, Directory, Link, Other };

  struct Contents {
    std::string bytes;
    mode_t mode = 0;  // the permission bits
  };

  // Why outside JSON text was refused.
  struct JsonRefusal {
    bool tooDeep = false;  // else a syntax error
    std::string message;   // the parser's message, or the depth reached
  };

  // What replaceIfUnchanged found.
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
  // Whether the folder lists no entry; none when it cannot be listed.
  static std::optional<bool> isEmptyFolder(const std::string& path);
  // A regular file read without following a final link, checked with fstat
  // on the open descriptor; at most kMaxFileBytes.
  [[nodiscard]] static Result<Contents, FileError> readRegularFile(const std::string& path);
  // Hard links to the file at `path`, not following a final link; none
  // when it cannot be examined.
  static std::optional<unsigned long> hardLinkCount(const std::string& path);
  // Parses JSON text from another program: nesting past kMaxJsonDepth is
  // refused before any value is built. None when refused; why goes to
  // `refusal` when one is given.
  static std::optional<nlohmann::json> parseJson(std::string_view text, JsonRefusal* refusal = nullptr);
  // Creates the folder and any missing parents (0700).
  [[nodiscard]] static Result<void, FileError> createFolders(const std::string& path);
  // Replaces `path` through a temp file in its folder carrying `mode` from
  // the start, fsyncs, renames and fsyncs the folder.
  [[nodiscard]] static Result<void, FileError> writeAtomically(const std::string& path, std::string_view bytes,
                                                               mode_t mode);
  // Replaces `path` with `bytes` only while it still holds `readBytes`
  // (none: while there is still no file), so an edit made since the file
  // was read is never overwritten. The temporary file carries `mode` from
  // the start, is fsynced and renamed over `path`; the folder is fsynced.
  // ChangedSinceRead leaves `path` as it is and no temporary behind.
  // Temporaries of an earlier write that died are removed first.
  [[nodiscard]] static Result<Replacement, FileError> replaceIfUnchanged(const std::string& path,
                                                                        std::string_view bytes, mode_t mode,
                                                                        const std::optional<std::string>& readBytes);
  // A byte-for-byte copy of the regular file at `path` beside it, named
  // "<name>.<UTC time with - for :>.<UUID>.bak", created exclusively with
  // the source's permission bits. None when nothing is at `path`.
  [[nodiscard]] static Result<std::optional<std::string>, FileError> backup(const std::string& path);
  // The same backup of bytes already read from `path`, with their mode.
  [[nodiscard]] static Result<std::string, FileError> backupOf(const std::string& path, std::string_view bytes,
                                                              mode_t mode);

  // While an object lives, `hook` runs on this thread in every
  // replaceIfUnchanged between writing the temporary file and checking the
  // file, with the file's path: a test edits the file in that window.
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
