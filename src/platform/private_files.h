#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmoran {

struct FileError {
  enum class Code { notFound, notRegularFile, tooLarge, system };
  Code code = Code::system;
  int errorNumber = 0;
  std::string detail;  // path and errno text, for the log

  std::string description() const;
};

// Files the application keeps for the user alone: directories 0700 and files
// 0600, created with that mode (never widened and narrowed afterwards), and
// whole-file writes that a crash cannot leave half done. Any thread.
struct PrivateFiles {
  // Creates `path` and any missing parents with mode 0700. Existing folders
  // are left as they are.
  [[nodiscard]] static Result<void, FileError> ensureDirectory(const std::string& path);
  // Writes a temp file beside `path` (O_EXCL|O_NOFOLLOW, 0600), fsyncs it,
  // renames it over `path` and fsyncs the folder. On failure `path` is untouched.
  [[nodiscard]] static Result<void, FileError> writeAtomically(const std::string& path, std::string_view bytes);
  // Reads a regular file without following a final symlink, checked with
  // fstat after opening; at most maxBytes, else tooLarge.
  [[nodiscard]] static Result<std::string, FileError> read(const std::string& path, std::size_t maxBytes);
};

}  // namespace velmoran
