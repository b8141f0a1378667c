#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmoran::catalogs {

// A depth-first walk of one of Codex's session trees (~/.codex/sessions,
// ~/.codex/archived_sessions). Hidden files and folders (a name starting
// with ".") are skipped, symbolic links are reported but never followed,
// unreadable folders are passed over. Within a folder the entries come in
// byte order of their names, a folder before its contents. Synchronous; any
// thread.
struct CodexRolloutTree {
  enum class Kind { Directory, RegularFile, SymbolicLink, Other };
  struct Entry {
    const std::string& path;  // the root joined with the relative path
    std::string_view name;    // the last path component
    Kind kind;
  };
  enum class End {
    Complete,     // every entry was visited
    Stopped,      // the budget ran out or the visitor asked to stop
    Unavailable,  // the root is missing, not a folder, a link or unreadable
  };

  // Visits entries while `budget` lasts, counting each entry of any kind
  // against it; an entry beyond it stops the walk. `visit` returns false to
  // stop as well.
  static End walk(const std::string& root, std::size_t& budget, const std::function<bool(const Entry&)>& visit);
};

}  // namespace velmoran::catalogs
