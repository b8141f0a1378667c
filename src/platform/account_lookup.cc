#include "platform/account_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace velmoran {

namespace {

// Entries larger than this are not a user's.
constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 22;

AccountLookup::Account accountOf(const passwd& entry) { return {entry.pw_uid, entry.pw_gid, entry.pw_name}; }

// Runs a reentrant lookup `ask(entry, buffer, size, &found)`, growing the
// buffer as it asks. glibc answers "no such entry" with 0 and no entry,
// errno set to 0 (ENOENT from nscd). A service that does not answer
// (UNAVAIL: sssd stopped, an LDAP server away, hesiod unconfigured)
// gives no entry either, and answers the error number left in errno:
// errno starts as one, so that a service that sets none still fails.
template <typename Entry, typename Ask>
Result<const Entry*, int> lookUp(Entry& entry, std::vector<char>& buffer, Ask ask) {
  constexpr int kUnanswered = EHOSTDOWN;
  Entry* found = nullptr;
  int err = 0;
  while (true) {
    errno = kUnanswered;
    err = ask(&entry, buffer.data(), buffer.size(), &found);
    if (err != ERANGE || buffer.size() >= kMaxEntryBytes) break;
    buffer.resize(buffer.size() * 2);
  }
  if (err == 0 && found == nullptr && errno != 0 && errno != ENOENT) err = errno;
  if (err != 0) return Err(err);
  return static_cast<const Entry*>(found);
}

// What `take` takes of an entry of a reentrant `ask` of the password
// database.
template <typename Ask, typename Take>
auto lookUpAccount(Ask ask, Take take) -> Result<std::optional<decltype(take(std::declval<const passwd&>()))>, int> {
  using Taken = decltype(take(std::declval<const passwd&>()));
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  auto found = lookUp(entry, buffer, ask);
  if (!found.ok()) return Err(found.error());
  if (*found == nullptr) return std::optional<Taken>();
  return std::optional<Taken>(take(**found));
}

auto byUid(uid_t uid) {
  return [uid](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); };
}

class SystemAccountLookup final : public AccountLookup {
 public:
  Result<std::optional<Account>, int> account(uid_t uid) const override { return lookUpAccount(byUid(uid), accountOf); }

  Result<std::optional<Account>, int> accountNamed(const std::string& name) const override {
    return lookUpAccount(
        [&name](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); },
        accountOf);
  }

  Result<std::optional<std::string>, int> homeOf(uid_t uid) const override {
    return lookUpAccount(byUid(uid), [](const passwd& entry) { return std::string(entry.pw_dir ? entry.pw_dir : ""); });
  }

  Result<std::optional<Group>, int> group(gid_t gid) const override {
    std::vector<char> buffer(16 * 1024);
    struct group entry{};
    auto found = lookUp(entry, buffer, [gid](struct group* e, char* b, std::size_t n, struct group** f) {
      return ::getgrgid_r(gid, e, b, n, f);
    });
    if (!found.ok()) return Err(found.error());
    if (*found == nullptr) return std::optional<Group>();
    Group group{(*found)->gr_name, {}};
    for (char** member = (*found)->gr_mem; member != nullptr && *member != nullptr; ++member) {
      // One more than the bound tells the caller the group is past it.
      if (group.members.size() > kMaxGroupMembers) break;
      group.members.emplace_back(*member);
    }
    return std::optional<Group>(std::move(group));
  }

  Result<std::vector<Account>, Unlisted> accounts(std::size_t bound) const override {
    static std::mutex enumeration;  // guards the getpwent position
    const std::lock_guard<std::mutex> lock(enumeration);
    std::vector<Account> all;
    std::vector<char> buffer(16 * 1024);
    std::optional<Unlisted> stopped;
    ::setpwent();
    while (true) {
      passwd entry{};
      passwd* next = nullptr;
      const int got = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
      if (got == ENOENT || (got == 0 && next == nullptr)) break;
      if (got != 0 || all.size() == bound) {
        stopped = got != 0 ? Unlisted::Failed : Unlisted::PastBound;
        break;
      }
      all.push_back(accountOf(*next));
    }
    ::endpwent();
    if (stopped) return Err(*stopped);
    return all;
  }
};

thread_local const AccountLookup* systemForTesting = nullptr;

}  // namespace

const AccountLookup& AccountLookup::system() {
  static const SystemAccountLookup kSystem;
  return systemForTesting != nullptr ? *systemForTesting : kSystem;
}

AccountLookup::SystemForTesting::SystemForTesting(const AccountLookup& fake) : previous_(systemForTesting) {
  systemForTesting = &fake;
}

AccountLookup::SystemForTesting::~SystemForTesting() { systemForTesting = previous_; }

AccountLookup::Operation::Operation(const AccountLookup& lookup) : lookup_(lookup) {}

AccountLookup::Operation::Operation(const AccountLookup& lookup, IdMaps maps, Self self)
    : lookup_(lookup), idMaps_(std::move(maps)), self_(std::move(self)) {}

const Result<std::optional<AccountLookup::Group>, int>& AccountLookup::Operation::groupOf(gid_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) it = groups_.emplace(gid, lookup_.group(gid)).first;
  return it->second;
}

const Result<std::optional<AccountLookup::Account>, int>& AccountLookup::Operation::accountOf(uid_t uid) {
  auto it = accountsByUid_.find(uid);
  if (it == accountsByUid_.end()) it = accountsByUid_.emplace(uid, lookup_.account(uid)).first;
  return it->second;
}

const Result<std::optional<AccountLookup::Account>, int>& AccountLookup::Operation::accountNamed(
    const std::string& name) {
  auto it = accountsByName_.find(name);
  if (it == accountsByName_.end()) it = accountsByName_.emplace(name, lookup_.accountNamed(name)).first;
  return it->second;
}

const Result<std::vector<AccountLookup::Account>, AccountLookup::Unlisted>& AccountLookup::Operation::listing() {
  if (!listing_) listing_.emplace(lookup_.accounts(kMaxAccounts));
  return *listing_;
}

AccountLookup::IdMaps::Map AccountLookup::IdMaps::Map::parse(std::string_view lines, std::uint32_t overflow) {
  Map parsed;
  parsed.overflow = overflow;
  std::istringstream text{std::string(lines)};
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    unsigned long inside = 0, outside = 0, count = 0;
    if (!(fields >> inside >> outside >> count)) continue;
    parsed.ranges.push_back({static_cast<std::uint32_t>(inside), static_cast<std::uint32_t>(outside),
                             static_cast<std::uint32_t>(count)});
  }
  // The initial namespace maps every id to itself in one range; any other
  // map is a namespace of its own, whatever it maps.
  parsed.whole = parsed.ranges.size() == 1 && parsed.ranges[0].inside == 0 && parsed.ranges[0].outside == 0 &&
                 parsed.ranges[0].count == 4294967295U;
  return parsed;
}

std::optional<std::uint32_t> AccountLookup::IdMaps::Map::parent(std::uint32_t id) const {
  if (whole) return id;
  // Mapped or not, the overflow id is also what every id not mapped shows as.
  if (id == overflow) return std::nullopt;
  for (const Range& range : ranges) {
    if (id >= range.inside && id - range.inside < range.count) return range.outside + (id - range.inside);
  }
  return std::nullopt;
}

namespace {

// A file of /proc, whole; none when it cannot be read.
std::optional<std::string> procText(const char* file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint32_t overflowId(const char* file) {
  const auto text = procText(file);
  unsigned long id = 65534;
  if (text) std::istringstream(*text) >> id;
  return static_cast<std::uint32_t>(id);
}

}  // namespace

AccountLookup::IdMaps AccountLookup::IdMaps::ofThisProcess() {
  IdMaps maps;
  // No /proc: nothing is shown as anything else.
  if (const auto uidMap = procText("/proc/self/uid_map")) {
    maps.uids_ = Map::parse(*uidMap, overflowId("/proc/sys/kernel/overflowuid"));
  }
  if (const auto gidMap = procText("/proc/self/gid_map")) {
    maps.gids_ = Map::parse(*gidMap, overflowId("/proc/sys/kernel/overflowgid"));
  }
  return maps;
}

AccountLookup::IdMaps AccountLookup::IdMaps::of(std::string_view uidMap, std::string_view gidMap, uid_t overflowUid,
                                                gid_t overflowGid) {
  IdMaps maps;
  maps.uids_ = Map::parse(uidMap, overflowUid);
  maps.gids_ = Map::parse(gidMap, overflowGid);
  return maps;
}

std::optional<uid_t> AccountLookup::IdMaps::unmappedUid() const {
  if (uids_.whole) return std::nullopt;
  return static_cast<uid_t>(uids_.overflow);
}

AccountLookup::Self AccountLookup::Self::ofThisProcess() {
  Self self{::geteuid(), ::getegid(), {}, {}};
  if (const char* home = std::getenv("HOME"); home != nullptr) self.home = home;
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* name = std::getenv(variable); name != nullptr && *name != 0) self.names.emplace_back(name);
  }
  return self;
}

const AccountLookup::IdMaps& AccountLookup::Operation::idMaps() {
  if (!idMaps_) idMaps_.emplace(IdMaps::ofThisProcess());
  return *idMaps_;
}

namespace {

// Whether `a` and `b` name one folder: as written, but for a closing
// slash, or as the same inode (a home reached through /home linked to
// /var/home).
bool sameFolder(std::string_view a, std::string_view b) {
  const auto trimmed = [](std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  if (a.empty() || b.empty() || a.front() != '/' || b.front() != '/') return false;
  if (trimmed(a) == trimmed(b)) return true;
  struct stat one{};
  struct stat other{};
  return ::stat(std::string(a).c_str(), &one) == 0 && ::stat(std::string(b).c_str(), &other) == 0 &&
         S_ISDIR(one.st_mode) && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

bool AccountLookup::Operation::namesTheUser(uid_t uid) {
  const auto& found = accountOf(uid);
  if (!found.ok() || !*found) return false;
  const Self& self = *self_;
  if (std::find(self.names.begin(), self.names.end(), (*found)->name) != self.names.end()) return true;
  // Asked at most twice a request, once for each side.
  const auto home = lookup_.homeOf(uid);
  return home.ok() && *home && sameFolder(**home, self.home);
}

AccountLookup::Operation::Space AccountLookup::Operation::space() {
  if (space_) return *space_;
  const Self& self = *self_;
  const auto parent = idMaps().parentUid(self.uid);
  const bool shown = parent && namesTheUser(self.uid);
  const bool inParent = parent && namesTheUser(*parent);
  space_ = shown && inParent ? Space::Both : shown ? Space::Shown : inParent ? Space::Parent : Space::Unknown;
  return *space_;
}

AccountLookup::Holding AccountLookup::Operation::holding(gid_t group, uid_t user) {
  if (!self_) self_.emplace(Self::ofThisProcess());
  const bool processOwnGroup = user == self_->uid && group == self_->gid;
  const IdMaps& maps = idMaps();
  if (maps.whole()) return holdingIn(group, user, processOwnGroup);
  // The ids as the database speaks them: an id not mapped here stands for
  // nobody in particular in either.
  const auto parentUser = maps.parentUid(user);
  const auto parentGroup = maps.parentGid(group);
  if (!parentUser || !parentGroup) return Holding::Unchecked;
  switch (space()) {
    case Space::Shown: return holdingIn(group, user, processOwnGroup);
    case Space::Parent: return holdingIn(*parentGroup, *parentUser, processOwnGroup);
    case Space::Both:
      if (*parentUser != user || *parentGroup != group) return Holding::Unchecked;
      return holdingIn(group, user, processOwnGroup);
    case Space::Unknown: return Holding::Unchecked;
  }
  return Holding::Unchecked;
}

AccountLookup::Holding AccountLookup::Operation::holdingIn(gid_t group, uid_t user, bool processOwnGroup) {
  // A service that does not answer gives no entry, as for an id nobody
  // has: the user, and every name the group lists, must be known.
  const auto& self = accountOf(user);
  if (!self.ok() || !*self) return Holding::Unchecked;
  const Account& me = **self;
  const bool primary = me.group == group;
  const auto& entry = groupOf(group);
  if (!entry.ok()) return Holding::Unchecked;
  if (*entry) {
    const Group& known = **entry;
    if (known.members.size() > kMaxGroupMembers) return Holding::Unchecked;
    for (const std::string& name : known.members) {
      if (name == me.name) continue;
      const auto& member = accountNamed(name);
      if (!member.ok() || !*member) return Holding::Unchecked;
      if ((*member)->uid != user && (*member)->uid != 0) return Holding::Others;
    }
  } else if (!primary && !processOwnGroup) {
    // A group nobody can name is somebody else's, unless it is the user's
    // primary one or the process's own, as a container started with a
    // bare uid:gid has.
    return Holding::Others;
  } else {
    // Every group database names root's group: one that does not, does not
    // answer, and has hidden whatever the group lists.
    const auto& rootGroup = groupOf(0);
    if (!rootGroup.ok() || !*rootGroup) return Holding::Unchecked;
  }
  // Accounts holding the group as their primary group are in no member
  // list, the user's private group included: only the listing shows them.
  const auto& all = listing();
  const bool whole = all.ok() && std::any_of(all->begin(), all->end(), [user](const Account& account) {
                       return account.uid == user;
                     });
  if (!whole) {
    // The private group each user gets where umask 002 is the default. A
    // listing without the user (sssd and LDAP do not enumerate by default)
    // is as incomplete as one cut short.
    const bool privateGroup = primary && *entry && (**entry).name == me.name;
    const bool cutShort = all.ok() || all.error() == Unlisted::PastBound;
    return cutShort && privateGroup ? Holding::OnlyUser : Holding::Unchecked;
  }
  const bool another = std::any_of(all->begin(), all->end(), [group, user](const Account& account) {
    return account.group == group && account.uid != user && account.uid != 0;
  });
  return another ? Holding::Others : Holding::OnlyUser;
}

}  // namespace velmoran
