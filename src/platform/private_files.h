#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmoran {

struct FileError {
  enum class Code { NotFound, NotRegularFile, TooLarge, System };
  Code code = Code::System;
  int errorNumber = 0;
  std::string detail;  // path and errno text, for the log

  std::string description() const;
  // A failed system call `what` on `path` with errno `err` (ENOENT is notFound).
  static FileError fromErrno(const std::string& what, const std::string& path, int err);
};

// Files the application keeps for the user alone: directories 0700 and files
// 0600, created with that mode (never widened and narrowed afterwards), and
// whole-file writes that a crash cannot leave half done. Any thread.
struct PrivateFiles {
  // Creates `path` and any missing parents with mode 0700. Existing folders
  // are left as they are.
  [[nodiscard]] static Result<void, FileError> ensureDirectory(const std::string& path);
  // Writes a temp file beside `path` (O_EXCL|O_NOFOLLOW, created with `mode`
  // before any byte is written), fsyncs it, renames it over `path` and fsyncs
  // the folder. On failure `path` is untouched. A link at `path` is replaced,
  // never written through.
  [[nodiscard]] static Result<void, FileError> writeAtomically(const std::string& path, std::string_view bytes,
                                                               mode_t mode = 0600);
  // The same write of `name` inside the folder open as `folder` (any
  // descriptor of a directory, O_PATH too): every step is relative to that
  // descriptor, so a folder renamed or replaced meanwhile cannot redirect
  // it. `shownPath` names the file in errors.
  [[nodiscard]] static Result<void, FileError> writeAtomicallyIn(int folder, std::string_view name,
                                                                 std::string_view bytes, mode_t mode,
                                                                 const std::string& shownPath);
  // Reads a regular file without following a final symlink, checked with
  // fstat after opening; at most maxBytes, else tooLarge. The file's
  // permission bits go to `permissionBits` when given.
  [[nodiscard]] static Result<std::string, FileError> read(const std::string& path, std::size_t maxBytes,
                                                           mode_t* permissionBits = nullptr);
  // The same read of `name` inside the folder open as `folder`.
  [[nodiscard]] static Result<std::string, FileError> readIn(int folder, std::string_view name, std::size_t maxBytes,
                                                             mode_t* permissionBits, const std::string& shownPath);
  // The start of a temporary's name beside the file `name`: "." + `name` +
  // `infix`, `name` cut short (never inside a UTF-8 sequence) so that a
  // suffix of `suffixBytes` still keeps the whole within NAME_MAX, whatever
  // length of name the file system took.
  static std::string temporaryPrefix(std::string_view name, std::string_view infix, std::size_t suffixBytes);
};

}  // namespace velmoran
