#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmoran::catalogs {

// Finds the user's `codex` command and checks that the Node it may need is
// there. An application started from the desktop has a short PATH, so the
// process PATH adds the places where Node version managers and package
// managers install commands. Pure apart from reading the file system; any
// thread.
//
// PATH texts are split at ":"; empty and relative entries are ignored (a
// relative entry would depend on the working directory).
struct CodexExecutableLocator {
  // The PATH when neither the caller nor the environment gives one.
  static constexpr std::string_view kDefaultPATH = "/usr/bin:/bin:/usr/sbin:/sbin";

  // `path`'s entries, then the supplemental directories not already there.
  static std::string augmentedPATH(std::string_view path, std::string_view home);
  // augmentedPATH, then the versioned Node directories not already there.
  static std::string processPATH(std::string_view path, std::string_view home);
  // "<dir>/codex" for each directory of processPATH(path, home), in order.
  static std::vector<std::string> executableCandidates(std::string_view path, std::string_view home);
  // True when `executable` needs no Node, or some directory of `path` (taken
  // as it is) holds an executable "node".
  static bool nodeInterpreterAvailable(const std::string& executable, std::string_view path);
  // The same test over processPATH(path, home).
  static bool nodeInterpreterAvailable(const std::string& executable, std::string_view path, std::string_view home);
  // A script whose first line starts with "#!" and names "/usr/bin/env" and
  // "node" (read from its first 160 bytes). Unreadable or non-UTF-8: false.
  static bool requiresNodeInterpreter(const std::string& file);
  // A regular file (after symbolic links) that we may execute.
  static bool isExecutableFile(const std::string& path);

  // The absolute entries of a PATH text, in order, duplicates kept.
  static std::vector<std::string> splitPATH(std::string_view path);
  static std::vector<std::string> supplementalDirectories(std::string_view home);
  // Each version folder of the Node version managers, "bin" folder appended;
  // folder names starting with "." are skipped, the rest sorted by text.
  static std::vector<std::string> versionedNodeDirectories(std::string_view home);
};

}  // namespace velmoran::catalogs
