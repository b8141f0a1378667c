#include "platform/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "platform/app_paths.h"

namespace velmoran {

namespace {

using Cause = PathWalk::Cause;
using Holding = AccountLookup::Holding;

// A folder as the kernel knows it, whatever path reaches it.
using FolderId = std::pair<dev_t, ino_t>;

// Whether a folder's owner may be trusted on the way: the user, root, or
// an account shown as the overflow uid where only root's folders are
// expected; another account; or unmapped elsewhere, which nothing here can
// tell from another account.
enum class Trust { Trusted, Another, Unchecked };

// The folders the system itself puts on every way home and to the
// runtime folder: a container's or sandbox's own account files may say
// only where below these the home is, never that another folder shown as
// the overflow uid is root's. /var/home is Silverblue's /home.
constexpr const char* kSystemWayHome[] = {"/", "/home", "/var", "/var/home", "/run", "/run/user"};

void addWayTo(const std::string& folder, std::vector<FolderId>& way);

// Whose files count as root's, and whose as the user's. Borrows the
// request's accounts for the walk.
struct Owners {
  uid_t user = 0;
  // Inside a user namespace every host account that is not mapped, root's
  // among them, shows as the overflow uid.
  std::optional<uid_t> unmappedShownAs;
  // The user is not mapped either (a namespace with no map): their own
  // files and everybody else's show as one uid.
  bool userUnmapped = false;
  AccountLookup::Operation* accounts = nullptr;
  // Inside a user namespace, the folders on the way to the user's home and
  // runtime folder ("/", "/home", "/run/user") that count as root's when
  // they show as the overflow uid, as the process's own account files give
  // them: all of them where those are the host's, else only the system's
  // own. Another account's home shows so too. Found on first need.
  std::optional<std::vector<FolderId>> ownWay;
  // The same as the host's files at /run/host/etc give them, all of them;
  // read only when the first does not hold a folder.
  std::optional<std::vector<FolderId>> hostWay;

  bool isUnmapped(uid_t owner) const { return unmappedShownAs && owner == *unmappedShownAs && owner != user; }
  // Whether a link of `owner`'s may be followed, knowing whether it sits
  // directly in a shared folder (such as /tmp), where any unmapped account
  // may have made it. Elsewhere the folder holding it was judged, and only
  // its owner could have put a link there.
  bool trusted(uid_t owner, bool inSharedFolder) const {
    return owner == user || owner == 0 || (isUnmapped(owner) && !inSharedFolder);
  }
  // The same for the folder of status `st`.
  Trust trust(const struct stat& st, bool inSharedFolder) {
    if (st.st_uid == user || st.st_uid == 0) return Trust::Trusted;
    if (!isUnmapped(st.st_uid) || inSharedFolder) return Trust::Another;
    const FolderId id{st.st_dev, st.st_ino};
    const auto holds = [&id](const std::vector<FolderId>& way) {
      return std::find(way.begin(), way.end(), id) != way.end();
    };
    return holds(ownWayHome()) || holds(hostWayHome()) ? Trust::Trusted : Trust::Unchecked;
  }
  // The home the account files give the user, where `folder` is not on
  // the way to it; empty otherwise or where they give none.
  std::string homeAvoiding(const std::string& folder) {
    const auto* host = accounts->hostsWaysHome();
    const auto& ways = host != nullptr && !host->folders.empty() ? *host : accounts->waysHome();
    if (ways.folders.empty()) return {};
    const std::string& home = ways.folders.front();
    const bool through = folder == "/" || home == folder || home.rfind(folder + "/", 0) == 0;
    return through ? std::string() : home;
  }

 private:
  const std::vector<FolderId>& ownWayHome() {
    if (ownWay) return *ownWay;
    ownWay.emplace();
    const auto& ways = accounts->waysHome();
    std::vector<FolderId> way;
    for (const std::string& folder : ways.folders) addWayTo(folder, way);
    if (ways.hostsFiles) {
      *ownWay = std::move(way);
      return *ownWay;
    }
    for (const char* folder : kSystemWayHome) {
      struct stat st{};
      if (::stat(folder, &st) != 0) continue;
      const FolderId id{st.st_dev, st.st_ino};
      if (std::find(way.begin(), way.end(), id) != way.end()) ownWay->push_back(id);
    }
    return *ownWay;
  }
  const std::vector<FolderId>& hostWayHome() {
    if (hostWay) return *hostWay;
    hostWay.emplace();
    if (const auto* ways = accounts->hostsWaysHome()) {
      for (const std::string& folder : ways->folders) addWayTo(folder, *hostWay);
    }
    return *hostWay;
  }
};

// Adds the folders on the way to the absolute `folder` to `way`, as the
// walk meets them, every link resolved: "/" first, up to the folder's
// parent, or to the last folder there when the rest is still to be made.
void addWayTo(const std::string& folder, std::vector<FolderId>& way) {
  if (folder.empty() || folder.front() != '/') return;
  std::string existing = folder;
  char* real = nullptr;
  while ((real = ::realpath(existing.c_str(), nullptr)) == nullptr) {
    if (existing == "/") return;
    existing = AppPaths::parentOf(existing);
  }
  const std::string resolved = real;
  std::free(real);
  // A folder is not on its own way, but the last one there is on the way
  // to those still to be made.
  const bool whole = existing == folder;
  std::vector<std::string> above;
  if (resolved != "/" || !whole) above.emplace_back("/");
  for (std::size_t slash = resolved.find('/', 1); slash != std::string::npos; slash = resolved.find('/', slash + 1)) {
    above.push_back(resolved.substr(0, slash));
  }
  if (!whole && resolved != "/") above.push_back(resolved);
  for (const std::string& path : above) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) way.emplace_back(st.st_dev, st.st_ino);
  }
}

// Read per request, not once per process: a process may enter a user
// namespace after it started.
Owners ownersFor(uid_t user, AccountLookup::Operation& accounts) {
  const AccountLookup::IdMaps& maps = accounts.idMaps();
  return Owners{user, maps.unmappedUid(), !maps.parentUid(user), &accounts, {}, {}};
}

// One name still to walk; `fromLink` when a link's text gave it.
struct Step {
  std::string name;
  bool fromLink = false;
};

void pushFront(std::deque<Step>& pending, std::string_view path, bool fromLink) {
  std::vector<Step> steps;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) steps.push_back({std::string(path.substr(start, end - start)), fromLink});
    start = end + 1;
  }
  pending.insert(pending.begin(), steps.begin(), steps.end());
}

enum class Writers { None, Group, Unchecked, Others };

Writers throughGroup(gid_t group, uid_t user, AccountLookup::Operation& accounts) {
  switch (accounts.holding(group, user)) {
    case Holding::OnlyUser: return Writers::None;
    case Holding::Others: return Writers::Group;
    case Holding::Unchecked: return Writers::Unchecked;
  }
  return Writers::Unchecked;
}

// The accounts and groups a POSIX access ACL names with write permission;
// none when the folder has no ACL. With an ACL the group bits are its mask,
// so these may write whenever the bits allow the group to.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

std::optional<AclWriters> aclWriters(int folder) {
  // The xattr calls take no O_PATH descriptor; its /proc link is the same folder.
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  // The kernel's on-disk form: a version, then (tag, permissions, id) entries.
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kNamedUser = 0x02;
  constexpr std::uint16_t kNamedGroup = 0x08;
  constexpr std::uint16_t kWrite = 0x02;
  std::vector<unsigned char> acl(4 + 8 * 1024);
  const ssize_t n = ::getxattr(self.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (n < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return AclWriters{};
    return std::nullopt;
  }
  const auto le = [&acl](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(acl[at + i]) << (8 * i);
    return value;
  };
  const auto size = static_cast<std::size_t>(n);
  if (size < 4 || (size - 4) % 8 != 0 || le(0, 4) != kVersion) return std::nullopt;
  AclWriters writers;
  for (std::size_t at = 4; at < size; at += 8) {
    const auto tag = le(at, 2);
    if ((le(at + 2, 2) & kWrite) == 0) continue;
    if (tag == kNamedUser) writers.users.push_back(static_cast<uid_t>(le(at + 4, 4)));
    if (tag == kNamedGroup) writers.groups.push_back(static_cast<gid_t>(le(at + 4, 4)));
  }
  return writers;
}

// Who besides the user and root may write the folder open as `folder`.
Writers othersWhoMayWrite(int folder, const struct stat& st, const Owners& owners,
                          AccountLookup::Operation& accounts) {
  if ((st.st_mode & S_IWOTH) != 0) return Writers::Others;
  if ((st.st_mode & S_IWGRP) == 0) return Writers::None;
  if (const Writers group = throughGroup(st.st_gid, owners.user, accounts); group != Writers::None) return group;
  // An ACL that cannot be read may name anybody.
  const auto acl = aclWriters(folder);
  if (!acl) return Writers::Others;
  // Root needs no entry to write; one naming an account shown as the
  // overflow uid lets some unmapped account write.
  for (const uid_t who : acl->users) {
    if (who != owners.user && who != 0) return Writers::Others;
  }
  for (const gid_t group : acl->groups) {
    if (const Writers writers = throughGroup(group, owners.user, accounts); writers != Writers::None) return writers;
  }
  return Writers::None;
}

std::optional<Cause> targetFault(int folder, const struct stat& st, const Owners& owners,
                                 AccountLookup::Operation& accounts) {
  if (owners.userUnmapped) return Cause::OwnerUnchecked;
  if (st.st_uid != owners.user) return Cause::TargetOfAnotherUser;
  switch (othersWhoMayWrite(folder, st, owners, accounts)) {
    case Writers::None: return std::nullopt;
    case Writers::Unchecked: return Cause::GroupUnchecked;
    case Writers::Group:
    case Writers::Others: return Cause::TargetOthersCanWrite;
  }
  return Cause::TargetOthersCanWrite;
}

// What is wrong with a folder on the way for a user who wants nobody else
// to take it away or replace it, its owner trusted as `trust` says; none
// when nothing is.
std::optional<Cause> wayFault(int folder, const struct stat& st, Trust trust, const Owners& owners,
                              AccountLookup::Operation& accounts) {
  if (trust == Trust::Another) return Cause::InFolderOthersCanWrite;
  // Whoever holds it, a folder open to everybody is refused as such.
  if (trust == Trust::Unchecked) {
    return (st.st_mode & (S_IWOTH | S_ISVTX)) == S_IWOTH ? Cause::InFolderOthersCanWrite : Cause::OwnerUnchecked;
  }
  const Writers writers = othersWhoMayWrite(folder, st, owners, accounts);
  if (writers == Writers::None) return std::nullopt;
  // In a sticky folder of root's or the user's only an entry's owner (and
  // the folder's) may rename it: one of ours stays ours. Whether the target
  // sits directly in one is judged apart.
  if ((st.st_mode & S_ISVTX) != 0) return std::nullopt;
  switch (writers) {
    case Writers::Group: return Cause::InFolderGroupCanWrite;
    case Writers::Unchecked: return Cause::GroupUnchecked;
    default: return Cause::InFolderOthersCanWrite;
  }
}

bool sharedSticky(int folder, const struct stat& st, const Owners& owners, AccountLookup::Operation& accounts) {
  return (st.st_mode & S_ISVTX) != 0 && othersWhoMayWrite(folder, st, owners, accounts) != Writers::None;
}

// `path` as one word of a shell command the user may paste.
std::string shellWord(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric || std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

PathWalk::Refusal PathWalk::Refusal::of(Cause cause, std::string name, std::string at, std::string link) {
  Refusal r;
  r.cause = cause;
  r.link = std::move(link);
  r.name = std::move(name);
  r.at = std::move(at);
  return r;
}

PathWalk::Refusal PathWalk::Refusal::ofSystem(const char* what, const std::string& at, int err, std::string name) {
  Refusal r = of(Cause::System, std::move(name), at);
  r.file = FileError::fromErrno(what, at, err);
  return r;
}

std::string PathWalk::Refusal::reason() const {
  if (cause == Cause::LinkOfAnotherUser) {
    return throughLink ? link + " 是符号链接，指向其他用户的符号链接 " + at : at + " 是其他用户的符号链接";
  }
  if (cause == Cause::GroupUnchecked) {
    // Without the group's write permission nobody else may write through it
    // or an ACL (whose mask the group bits are).
    return (link.empty() ? std::string() : link + " 是符号链接，") + "无法核实 " + at +
           " 的用户组中是否有其他用户，可运行 chmod g-w " + shellWord(at) + " 去掉用户组的写入权限";
  }
  if (cause == Cause::OwnerUnchecked) {
    // Inside a user namespace another account's folder and root's look
    // alike: nobody is blamed, and the way out is the home the account
    // files give.
    const std::string unchecked =
        (link.empty() ? std::string() : link + " 是符号链接，") + "无法核实 " + at + " 的所有者";
    if (home.empty()) return unchecked;
    return unchecked + "，可将 HOME 设为账户文件中的主目录 " + home + "，或改用该主目录";
  }
  if (!link.empty()) {
    switch (cause) {
      case Cause::Dangling: return link + " 是指向不存在位置的符号链接";
      case Cause::NotAFolder: return link + " 是符号链接，指向的不是文件夹";
      case Cause::TargetOfAnotherUser: return link + " 是符号链接，指向其他用户的文件夹 " + at;
      case Cause::TargetOthersCanWrite: return link + " 是符号链接，指向其他用户可写入的文件夹 " + at;
      case Cause::InSharedStickyFolder: return link + " 是符号链接，指向共享粘滞文件夹 " + at + " 中的文件夹";
      case Cause::InFolderOthersCanWrite:
        return link + " 是符号链接，指向的文件夹位于其他用户可改动的文件夹 " + at + " 中";
      case Cause::InFolderGroupCanWrite:
        return link + " 是符号链接，指向的文件夹位于其他用户可经由用户组改动的文件夹 " + at + " 中";
      default: return link + " 是无法跟随的符号链接";
    }
  }
  switch (cause) {
    case Cause::Missing: return name + " 不存在";
    case Cause::FinalLink: return name + " 是符号链接";
    case Cause::FinalNotAFolder: return name + " 不是文件夹";
    case Cause::TargetOfAnotherUser: return at + " 是其他用户的文件夹";
    case Cause::TargetOthersCanWrite: return at + " 是其他用户可写入的文件夹";
    case Cause::InSharedStickyFolder: return name + " 位于共享粘滞文件夹 " + at + " 中";
    case Cause::InFolderOthersCanWrite: return name + " 位于其他用户可改动的文件夹 " + at + " 中";
    case Cause::InFolderGroupCanWrite: return name + " 位于其他用户可经由用户组改动的文件夹 " + at + " 中";
    case Cause::System: return file.description();
    default: return name + " 无法逐级打开";
  }
}

const char* PathWalk::Refusal::risk() const {
  return cause == Cause::OwnerUnchecked ? "the owner of a folder on its way cannot be told in this user namespace"
                                        : "other users could redirect it";
}

std::optional<PathWalk::Cause> PathWalk::usersFolderFault(int folder, const struct stat& st, uid_t user,
                                                          AccountLookup::Operation& accounts) {
  return targetFault(folder, st, ownersFor(user, accounts), accounts);
}

Result<PathWalk::Arrival, PathWalk::Refusal> PathWalk::walk(const std::string& path, const Options& options,
                                                            uid_t user, AccountLookup::Operation& accounts) {
  // The entry's own name, for messages: the last name the path keeps once
  // its "." and ".." are taken as written.
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = std::string_view(path).substr(start, end - start);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  const std::string ownName = names.empty() ? std::string() : std::string(names.back());
  if (path.empty() || path.front() != '/' || path.back() == '/') {
    return Err(Refusal::ofSystem("open", path, EINVAL, ownName));
  }
  const bool usersFolder = options.target == Target::UsersFolder;
  Owners owners = ownersFor(user, accounts);
  // Nothing on the way can be told from the user's own.
  if (owners.userUnmapped) return Err(Refusal::of(Cause::OwnerUnchecked, ownName, "/"));
  // Each folder on the way, open as walked: "/" first.
  struct Level {
    UniqueFd fd;
    struct stat st{};
    std::string path;
  };
  // Whether an entry of `owner`'s shown as the overflow uid sits directly
  // in `folder` where others make names, so that anybody could have made it.
  const auto unmappedInShared = [&owners, &accounts](uid_t owner, const Level& folder) {
    return owners.isUnmapped(owner) && sharedSticky(folder.fd.get(), folder.st, owners, accounts);
  };
  std::vector<Level> chain;
  {
    Level root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) {
      return Err(Refusal::ofSystem("open", "/", errno, ownName));
    }
    if (const auto cause = wayFault(root.fd.get(), root.st, owners.trust(root.st, false), owners, accounts)) {
      return Err(Refusal::of(*cause, ownName, "/"));
    }
    chain.push_back(std::move(root));
  }
  std::deque<Step> pending;
  pushFront(pending, path, false);
  std::string firstLink;
  int links = 0;
  int creations = 0;
  // The folder on top of the chain was judged as the final one.
  bool finalJudged = false;
  const auto refuse = [&](Cause cause, const std::string& at) {
    return Err(Refusal::of(cause, ownName, at, firstLink));
  };
  while (!pending.empty()) {
    const Step step = std::move(pending.front());
    pending.pop_front();
    if (step.name == ".") continue;
    if (step.name == "..") {
      if (chain.size() > 1) chain.pop_back();
      finalJudged = false;
      continue;
    }
    // Only "." may follow the last name; after a ".." the path ends in a
    // folder judged on the way, which is judged again as the final one below.
    const bool last =
        std::all_of(pending.begin(), pending.end(), [](const Step& next) { return next.name == "."; });
    const Level& parent = chain.back();
    const std::string here = joined(parent.path, step.name);
    UniqueFd fd(::openat(parent.fd.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && step.fromLink) return refuse(Cause::Dangling, here);
      const bool create = usersFolder && options.ifMissing == IfMissing::Create;
      if (err == ENOENT && !create) return refuse(Cause::Missing, here);
      if (err == ENOENT && ++creations <= kMaxCreations) {
        // Taken meanwhile: whatever it is now is walked again.
        if (::mkdirat(parent.fd.get(), step.name.c_str(), 0700) != 0 && errno != EEXIST) {
          return Err(Refusal::ofSystem("mkdir", here, errno, ownName));
        }
        pending.push_front(step);
        continue;
      }
      if (links > 0) return refuse(Cause::Unresolvable, here);
      return Err(Refusal::ofSystem("open", here, err, ownName));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(Refusal::ofSystem("fstat", here, errno, ownName));
    if (S_ISLNK(st.st_mode)) {
      if (last && !step.fromLink && options.finalLink == FinalLink::Refuse) return refuse(Cause::FinalLink, here);
      if (!owners.trusted(st.st_uid, unmappedInShared(st.st_uid, parent))) {
        Refusal r = Refusal::of(Cause::LinkOfAnotherUser, ownName, here, firstLink.empty() ? step.name : firstLink);
        r.throughLink = !firstLink.empty();
        return Err(r);
      }
      if (firstLink.empty()) firstLink = step.name;
      if (++links > kMaxLinks) return refuse(Cause::Unresolvable, here);
      // The link just checked is the one read: an empty name reads the
      // O_PATH descriptor's own link.
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return refuse(Cause::Unresolvable, here);
      const std::string_view target(text, static_cast<std::size_t>(n));
      if (target.front() == '/') chain.resize(1);
      pushFront(pending, target, true);
      continue;
    }
    if (last && !usersFolder) {
      Arrival arrival{std::move(fd), st, here, sharedSticky(parent.fd.get(), parent.st, owners, accounts)};
      return arrival;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (step.fromLink) return refuse(Cause::NotAFolder, here);
      if (last) return refuse(Cause::FinalNotAFolder, here);
      return Err(Refusal::ofSystem("open", here, ENOTDIR, ownName));
    }
    const Trust trust = owners.trust(st, unmappedInShared(st.st_uid, parent));
    auto cause = last ? targetFault(fd.get(), st, owners, accounts) : wayFault(fd.get(), st, trust, owners, accounts);
    if (cause == Cause::OwnerUnchecked) {
      Refusal r = Refusal::of(*cause, ownName, here, firstLink);
      r.home = owners.homeAvoiding(here);
      return Err(std::move(r));
    }
    if (cause) {
      // The folder a link names is what the user sees as the link's target.
      const bool linkTarget = step.fromLink && (pending.empty() || !pending.front().fromLink);
      if (linkTarget && *cause == Cause::InFolderOthersCanWrite && trust == Trust::Another) {
        cause = Cause::TargetOfAnotherUser;
      } else if (linkTarget && (*cause == Cause::InFolderOthersCanWrite || *cause == Cause::InFolderGroupCanWrite)) {
        cause = Cause::TargetOthersCanWrite;
      }
      return refuse(*cause, here);
    }
    finalJudged = last;
    chain.push_back({std::move(fd), st, here});
  }
  if (chain.size() < 2) return Err(Refusal::ofSystem("open", path, EISDIR, ownName));
  Level& reached = chain.back();
  if (usersFolder && !finalJudged) {
    if (const auto cause = targetFault(reached.fd.get(), reached.st, owners, accounts)) {
      return refuse(*cause, reached.path);
    }
  }
  const Level& around = chain[chain.size() - 2];
  const bool inShared = sharedSticky(around.fd.get(), around.st, owners, accounts);
  // Others cannot rename our folder in a shared sticky folder, but they may
  // have made the name before we did.
  if (usersFolder && inShared) return refuse(Cause::InSharedStickyFolder, around.path);
  return Arrival{std::move(reached.fd), reached.st, reached.path, inShared};
}

}  // namespace velmoran
