/*
 * Builds an ordered list of absolute directories from a PATH text and a home folder, and uses it
 * to look for commands and to tell whether a script's Node can be found. Each stage extends the
 * one before: the caller's entries, fixed directories, version folders found on disk, then
 * "/codex" on each. New entries go behind the caller's, so the caller's order wins. Nothing is
 * cached; each call sees the file system as it is then.
 */
#include "catalogs/codex_executable_locator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

// How much of a command is read to find its interpreter line.
constexpr std::size_t kShebangBytes = 160;

// Trailing slashes of the home are dropped so that one separator remains: "/home/u//" and "bin"
// give "/home/u/bin". A home of "/" gives "/bin".
std::string underHome(std::string_view home, std::string_view relative) {
  std::string out(home);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += relative;
  return out;
}

std::vector<std::string> uniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    // The first occurrence keeps its place. Paths are compared as text, so "/bin" and "/bin/" both
    // stay.
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::string joinPATH(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> CodexExecutableLocator::splitPATH(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
    // Without this exit the last entry would loop forever: npos + 1 wraps to 0 and removes
    // nothing. "/a::b:/bin" gives "/a" and "/bin".
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> CodexExecutableLocator::supplementalDirectories(std::string_view home) {
  // Where npm, Volta, fnm, nvm, asdf, mise, Bun, pnpm and Homebrew on Linux
  // put commands, then the system folders.
  static constexpr std::string_view kUnderHome[] = {
      ".local/bin",       ".npm-global/bin", ".volta/bin",      ".hermes/bin",
      ".hermes/node/bin", ".fnm/current/bin", ".nvm/current/bin", ".asdf/shims",
      ".mise/shims",      ".local/share/mise/shims", ".bun/bin", ".local/share/pnpm",
      "bin",
  };
  static constexpr std::string_view kSystem[] = {
      "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
  };
  std::vector<std::string> out;
  for (auto relative : kUnderHome) out.push_back(underHome(home, relative));
  for (auto system : kSystem) out.emplace_back(system);
  return out;
}

std::vector<std::string> CodexExecutableLocator::versionedNodeDirectories(std::string_view home) {
  struct Root {
    std::string_view root;
    std::string_view suffix;
  };
  static constexpr Root kRoots[] = {
      {".nvm/versions/node", "bin"},
      {".fnm/node-versions", "installation/bin"},
      {".local/share/fnm/node-versions", "installation/bin"},
  };
  std::vector<std::string> out;
  for (const auto& [root, suffix] : kRoots) {
    const std::string rootPath = underHome(home, root);
    DIR* dir = ::opendir(rootPath.c_str());
    // A root that cannot be opened adds nothing, so an absent version manager is not an error.
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the result repeatable. As text, "v10.0.0" comes
    // before "v9.0.0".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string version = rootPath + "/" + name;
      // Follows links, so a linked version folder counts. The suffix folder itself is not tested.
      if (isDirectory(version)) out.push_back(version + "/" + std::string(suffix));
    }
  }
  return out;
}

std::string CodexExecutableLocator::augmentedPATH(std::string_view path, std::string_view home) {
  auto entries = splitPATH(path);
  for (auto& dir : supplementalDirectories(home)) entries.push_back(std::move(dir));
  return joinPATH(uniquePaths(entries));
}

std::string CodexExecutableLocator::processPATH(std::string_view path, std::string_view home) {
  auto entries = splitPATH(augmentedPATH(path, home));
  for (auto& dir : versionedNodeDirectories(home)) entries.push_back(std::move(dir));
  // Duplicates are removed again because the caller's PATH may already name a version folder.
  return joinPATH(uniquePaths(entries));
}

std::vector<std::string> CodexExecutableLocator::executableCandidates(std::string_view path, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& dir : splitPATH(processPATH(path, home))) out.push_back(dir + "/codex");
  return out;
}

bool CodexExecutableLocator::isExecutableFile(const std::string& path) {
  struct stat st{};
  // The regular file test is needed because access with X_OK also succeeds for a directory that
  // may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool CodexExecutableLocator::requiresNodeInterpreter(const std::string& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char bytes[kShebangBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // A read may return fewer bytes than asked, so it repeats until the buffer is full, the file
    // ends or a read fails; an interrupted read is tried again.
    const ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(bytes, have);
  if (!UnicodeText::isValidUtf8(text)) return false;
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  const std::string_view line = text.substr(0, text.find('\n'));
  // "#!/usr/bin/env node" matches. "#!/usr/local/bin/node" does not: it names its interpreter by
  // full path, so PATH plays no part in finding it.
  return line.starts_with("#!") && line.find("/usr/bin/env") != std::string_view::npos &&
         line.find("node") != std::string_view::npos;
}

bool CodexExecutableLocator::nodeInterpreterAvailable(const std::string& executable, std::string_view path) {
  // A file that cannot be read also counts as needing no Node, so true does not prove that the
  // command will run.
  if (!requiresNodeInterpreter(executable)) return true;
  for (const auto& dir : splitPATH(path)) {
    if (isExecutableFile(dir + "/node")) return true;
  }
  return false;
}

bool CodexExecutableLocator::nodeInterpreterAvailable(const std::string& executable, std::string_view path,
                                                      std::string_view home) {
  return nodeInterpreterAvailable(executable, processPATH(path, home));
}

}  // namespace velmoran::catalogs
