/*
 * Walks a folder tree depth first with an explicit stack in place of recursion. Each folder is
 * read whole into a sorted list and closed, then its entries are handed to the visitor one by one,
 * and a folder's own list is pushed right after its visit so that its contents come next. The
 * caller's budget bounds both the entries visited and the size of each list.
 */
#include "catalogs/codex_rollout_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace velmoran::catalogs {
namespace {

using Kind = CodexRolloutTree::Kind;

struct Listed {
  std::string name;
  Kind kind;
};

Kind kindOf(int dirFd, const char* name, unsigned char type) {
  switch (type) {
    case DT_DIR:
      return Kind::Directory;
    case DT_REG:
      return Kind::RegularFile;
    case DT_LNK:
      return Kind::SymbolicLink;
    case DT_UNKNOWN:
      break;
    default:
      return Kind::Other;
  }
  // Some file systems leave the type unknown, so it is asked for here, without following links. An
  // entry that vanished meanwhile becomes Other.
  struct stat st{};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::RegularFile;
  if (S_ISLNK(st.st_mode)) return Kind::SymbolicLink;
  return Kind::Other;
}

// The visible entries of a folder, at most `limit` of them, sorted; none
// when the folder cannot be opened. The folder is closed before its entries
// are visited, so a deep tree holds no descriptors.
std::optional<std::vector<Listed>> list(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::nullopt;
  const int dirFd = fd.release();  // closedir closes it
  std::vector<Listed> out;
  while (out.size() < limit) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
    out.push_back({entry->d_name, kindOf(dirFd, entry->d_name, entry->d_type)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

}  // namespace

CodexRolloutTree::End CodexRolloutTree::walk(const std::string& root, std::size_t& budget,
                                             const std::function<bool(const Entry&)>& visit) {
  struct Frame {
    std::string path;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  // One entry beyond the budget is enough to notice an overrun: with a budget of 2 and three
  // names, the third meets a budget of 0 and the walk ends Stopped, while two names end Complete.
  auto rootEntries = list(root, budget + 1);
  if (!rootEntries) return End::Unavailable;
  std::vector<Frame> stack;
  stack.push_back({root, std::move(*rootEntries)});
  std::string path;
  while (!stack.empty()) {
    // Valid only until the push_back below, which may move the frames; nothing reads it after
    // that.
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listed& listed = frame.entries[frame.next++];
    if (budget == 0) return End::Stopped;
    // Counted in the caller's variable, so a second walk can go on with what is left.
    --budget;
    path = frame.path + "/" + listed.name;
    if (!visit(Entry{path, listed.name, listed.kind})) return End::Stopped;
    if (listed.kind == Kind::Directory) {
      // An unreadable folder is passed over.
      if (auto entries = list(path, budget + 1)) stack.push_back({path, std::move(*entries)});
    }
  }
  return End::Complete;
}

}  // namespace velmoran::catalogs
