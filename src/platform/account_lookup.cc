#include "platform/account_lookup.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>

#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace velmoran {

namespace {

// Entries larger than this are not a user's.
constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 22;

// Account files larger than this are not read.
constexpr std::size_t kMaxAccountFileBytes = std::size_t{64} << 20;

// Where toolbox and distrobox show the host's /etc inside their containers.
constexpr const char* kHostFiles = "/run/host/etc";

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

// Adds `name` to the group's members unless it is there, or the group is
// past the bound already: one more than the bound tells the caller so.
void addMember(AccountLookup::Group& group, std::string_view name) {
  if (group.members.size() > AccountLookup::kMaxGroupMembers) return;
  if (std::find(group.members.begin(), group.members.end(), name) == group.members.end()) {
    group.members.emplace_back(name);
  }
}

// Guards the getpwent position, which is one per process.
std::mutex& passwdEnumeration() {
  static std::mutex enumeration;
  return enumeration;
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
    std::optional<Group> group;
    if (*found != nullptr) {
      group.emplace(Group{(*found)->gr_name, {}});
      addMembers(*group, (*found)->gr_mem);
    }
    // getgrgid gives the first entry of the gid; the system gives the
    // group to the names every entry lists. Services that do not enumerate
    // (sss by default) answer only getgrgid, for their one entry.
    static std::mutex enumeration;  // guards the getgrent position
    const std::lock_guard<std::mutex> lock(enumeration);
    int failed = 0;
    ::setgrent();
    while (true) {
      struct group next{};
      struct group* got = nullptr;
      const int err = ::getgrent_r(&next, buffer.data(), buffer.size(), &got);
      // An entry too large for the buffer is given again.
      if (err == ERANGE && buffer.size() < kMaxEntryBytes) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (err == ENOENT || (err == 0 && got == nullptr)) break;
      if (err != 0) {
        failed = err;
        break;
      }
      if (got->gr_gid != gid) continue;
      if (!group) group.emplace(Group{got->gr_name, {}});
      addMembers(*group, got->gr_mem);
    }
    ::endgrent();
    if (failed != 0) return Err(failed);
    return group;
  }

  Result<Listing, Unlisted> accounts(std::size_t bound) const override {
    auto read = everyEntry(bound, accountOf);
    if (read.stopped == Unlisted::Failed) return Err(Unlisted::Failed);
    return Listing{std::move(read.all), read.stopped.has_value()};
  }

  Result<std::vector<Home>, Unlisted> homes(std::size_t bound) const override {
    auto read =
        everyEntry(bound, [](const passwd& entry) { return Home{entry.pw_uid, entry.pw_dir ? entry.pw_dir : ""}; });
    if (read.stopped) return Err(*read.stopped);
    return std::move(read.all);
  }

 private:
  // Adds the names `listed` to the group's members.
  static void addMembers(Group& group, char** listed) {
    for (char** member = listed; member != nullptr && *member != nullptr; ++member) addMember(group, *member);
  }

  // What `take` took of the entries of the password database, and why it
  // stopped before the end.
  template <typename Taken>
  struct Entries {
    std::vector<Taken> all;
    std::optional<Unlisted> stopped;
  };

  // What `take` takes of every entry of the password database, up to `bound`.
  template <typename Take>
  static auto everyEntry(std::size_t bound, Take take) -> Entries<decltype(take(std::declval<const passwd&>()))> {
    const std::lock_guard<std::mutex> lock(passwdEnumeration());
    std::vector<decltype(take(std::declval<const passwd&>()))> all;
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
      all.push_back(take(*next));
    }
    ::endpwent();
    return {std::move(all), stopped};
  }
};

// The account files as the files service reads them: one entry a line,
// fields split by ":", blank lines and "#" comments skipped, the first
// entry of an id or name the one answered, and every entry of a gid
// giving the group to those it lists.
class FileAccountLookup final : public AccountLookup {
 public:
  // Files that cannot be used, for the error number `error`.
  explicit FileAccountLookup(int error) : error_(error) {}
  // The contents of passwd and group, or why they cannot be used.
  FileAccountLookup(Result<std::string, FileError> passwd, Result<std::string, FileError> group) {
    if (!passwd.ok() || !group.ok()) {
      error_ = !passwd.ok() ? failure(passwd.error()) : failure(group.error());
      return;
    }
    if (!parseAccounts(*passwd) || !parseGroups(*group)) error_ = EINVAL;
  }

  Result<std::optional<Account>, int> account(uid_t uid) const override {
    return find(accounts_, [uid](const Entry& entry) { return entry.account.uid == uid; }, &Entry::account);
  }
  Result<std::optional<Account>, int> accountNamed(const std::string& name) const override {
    return find(accounts_, [&name](const Entry& entry) { return entry.account.name == name; }, &Entry::account);
  }
  Result<std::optional<std::string>, int> homeOf(uid_t uid) const override {
    return find(accounts_, [uid](const Entry& entry) { return entry.account.uid == uid; }, &Entry::home);
  }
  Result<std::optional<Group>, int> group(gid_t gid) const override {
    if (error_ != 0) return Err(error_);
    // The first entry's name, and the names every entry of the gid lists.
    std::optional<Group> group;
    for (const auto& [id, entry] : groups_) {
      if (id != gid) continue;
      if (!group) group.emplace(Group{entry.name, {}});
      for (const std::string& name : entry.members) addMember(*group, name);
    }
    return group;
  }
  Result<std::vector<Home>, Unlisted> homes(std::size_t bound) const override {
    return every(bound, [](const Entry& entry) { return Home{entry.account.uid, entry.home}; });
  }
  Result<Listing, Unlisted> accounts(std::size_t bound) const override {
    if (error_ != 0) return Err(Unlisted::Failed);
    Listing listing;
    listing.cutShort = accounts_.size() > bound;
    listing.accounts.reserve(std::min(bound, accounts_.size()));
    for (std::size_t i = 0; i < accounts_.size() && i < bound; ++i) listing.accounts.push_back(accounts_[i].account);
    return listing;
  }

 private:
  struct Entry {
    Account account;
    std::string home;
  };

  // What `take` takes of every account, unless there are more than `bound`.
  template <typename Take>
  auto every(std::size_t bound, Take take) const
      -> Result<std::vector<decltype(take(std::declval<const Entry&>()))>, Unlisted> {
    if (error_ != 0) return Err(Unlisted::Failed);
    if (accounts_.size() > bound) return Err(Unlisted::PastBound);
    std::vector<decltype(take(std::declval<const Entry&>()))> all;
    all.reserve(accounts_.size());
    for (const Entry& entry : accounts_) all.push_back(take(entry));
    return all;
  }

  static int failure(const FileError& error) { return error.errorNumber != 0 ? error.errorNumber : EINVAL; }

  template <typename List, typename Match, typename Field>
  auto find(const List& list, Match match, Field field) const
      -> Result<std::optional<std::decay_t<decltype(list.front().*field)>>, int> {
    using Taken = std::decay_t<decltype(list.front().*field)>;
    if (error_ != 0) return Err(error_);
    const auto it = std::find_if(list.begin(), list.end(), match);
    if (it == list.end()) return std::optional<Taken>();
    return std::optional<Taken>((*it).*field);
  }

  // The most fields an entry has: a passwd line's seven.
  static constexpr std::size_t kMaxFields = 7;
  using Fields = std::array<std::string_view, kMaxFields>;

  // Calls `take` with the fields of every entry of `text`; false when a
  // line is not an entry of `count` fields or names another service.
  template <typename Take>
  static bool eachEntry(std::string_view text, std::size_t count, Take take) {
    Fields fields;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      if (line.empty() || line.front() == '#') continue;
      // "+name" and "-name" pull in or hide another service's entries,
      // which these files alone do not show.
      if (line.front() == '+' || line.front() == '-') return false;
      std::size_t found = 0;
      for (std::size_t start = 0;; ++found) {
        const std::size_t colon = std::min(line.find(':', start), line.size());
        if (found == count) return false;
        fields[found] = line.substr(start, colon - start);
        if (colon == line.size()) break;
        start = colon + 1;
      }
      if (found + 1 != count || !take(fields)) return false;
    }
    return true;
  }

  static bool id(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  }

  bool parseAccounts(std::string_view text) {
    accounts_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    return eachEntry(text, 7, [this](const Fields& fields) {
      std::uint32_t uid = 0;
      std::uint32_t gid = 0;
      if (!id(fields[2], uid) || !id(fields[3], gid)) return false;
      accounts_.push_back({{uid, gid, std::string(fields[0])}, std::string(fields[5])});
      return true;
    });
  }

  bool parseGroups(std::string_view text) {
    return eachEntry(text, 4, [this](const Fields& fields) {
      std::uint32_t gid = 0;
      if (!id(fields[2], gid)) return false;
      Group group{std::string(fields[0]), {}};
      for (std::string_view members = fields[3]; !members.empty();) {
        const std::size_t comma = std::min(members.find(','), members.size());
        // One more than the bound tells the caller the group is past it.
        if (comma > 0 && group.members.size() <= kMaxGroupMembers) group.members.emplace_back(members.substr(0, comma));
        members.remove_prefix(std::min(comma + 1, members.size()));
      }
      groups_.emplace_back(gid, std::move(group));
      return true;
    });
  }

  int error_ = 0;  // why the files cannot be used; 0 when they can
  std::vector<Entry> accounts_;
  std::vector<std::pair<gid_t, Group>> groups_;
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

// One account database's answers, each entry asked for once and the
// accounts listed at most once.
class AccountLookup::Operation::Answers {
 public:
  explicit Answers(const AccountLookup& lookup) : lookup_(lookup) {}

  // Who holds `group` besides `user` in this database's ids.
  Holding holding(gid_t group, uid_t user, bool processOwnGroup);
  // The home this database gives the account `uid` where this process
  // sees it owned by `owner`; none otherwise.
  std::optional<std::string> homeSeenOwnedBy(uid_t uid, uid_t owner) const;
  // Every account's home this process sees owned by `owner`, but root's.
  std::vector<Home> homesSeenOwnedBy(uid_t owner) const;

 private:
  const Result<std::optional<Group>, int>& groupOf(gid_t gid);
  const Result<std::optional<Account>, int>& accountOf(uid_t uid);
  const Result<std::optional<Account>, int>& accountNamed(const std::string& name);
  const Result<Listing, Unlisted>& listing();

  const AccountLookup& lookup_;
  std::map<gid_t, Result<std::optional<Group>, int>> groups_;
  std::map<uid_t, Result<std::optional<Account>, int>> accountsByUid_;
  std::map<std::string, Result<std::optional<Account>, int>> accountsByName_;
  std::optional<Result<Listing, Unlisted>> listing_;
};

namespace {

// Whether a folder or file of status `st` is `owner`'s, writable by nobody else.
bool ownedAlone(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::unique_ptr<AccountLookup> unusable(int err) { return std::make_unique<FileAccountLookup>(err); }

// The account files in the folder `name` of the one open as `parent` (its
// path `path`), as ofFiles reads them.
std::unique_ptr<AccountLookup> filesAt(int parent, const char* name, const std::string& path, uid_t owner) {
  const UniqueFd folder(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return errno == ENOENT ? nullptr : unusable(errno);
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return unusable(errno);
  // A link is refused, whatever it leads to.
  if (!S_ISDIR(st.st_mode) || !ownedAlone(st, owner)) return unusable(EPERM);
  const auto read = [&folder, &path, owner](const char* file) -> Result<std::string, FileError> {
    const std::string at = path + "/" + file;
    struct stat fileStatus{};
    if (::fstatat(folder.get(), file, &fileStatus, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err(FileError::fromErrno("lstat", at, errno));
    }
    // Only the folder's owner can put another file at the name meanwhile;
    // a link is refused as it is opened.
    if (!S_ISLNK(fileStatus.st_mode) && !ownedAlone(fileStatus, owner)) {
      return Err(FileError::fromErrno("open", at, EPERM));
    }
    return PrivateFiles::readIn(folder.get(), file, kMaxAccountFileBytes, nullptr, at);
  };
  auto passwd = read("passwd");
  auto group = read("group");
  const auto missing = [](const Result<std::string, FileError>& file) {
    return !file.ok() && file.error().code == FileError::Code::NotFound;
  };
  if (missing(passwd) || missing(group)) return nullptr;
  return std::make_unique<FileAccountLookup>(std::move(passwd), std::move(group));
}

// The host's account files at /run/host/etc, where toolbox and distrobox
// show them: the host's root's (the overflow uid inside a namespace), in
// folders nobody but root, the container's root or the user may change,
// none a link; none when they are not there.
std::unique_ptr<AccountLookup> hostFilesAt(const AccountLookup::IdMaps& maps, uid_t user) {
  const uid_t hostRoot = maps.unmappedUid().value_or(0);
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return unusable(errno);
  for (const char* name : {"run", "host"}) {
    UniqueFd next(::openat(at.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno == ENOENT ? nullptr : unusable(errno);
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) return unusable(errno);
    const bool trusted = st.st_uid == 0 || st.st_uid == hostRoot || st.st_uid == user;
    if (!S_ISDIR(st.st_mode) || !trusted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unusable(EPERM);
    at = std::move(next);
  }
  return filesAt(at.get(), "etc", kHostFiles, hostRoot);
}

std::optional<std::string> procText(const char* file);

// The owner of the account files in /etc, where both are regular files of
// one owner that nobody else may write.
std::optional<uid_t> ownerOfEtc() {
  std::optional<uid_t> owner;
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    struct stat st{};
    if (::lstat(file, &st) != 0 || !S_ISREG(st.st_mode) || !ownedAlone(st, st.st_uid)) return std::nullopt;
    if (owner && *owner != st.st_uid) return std::nullopt;
    owner = st.st_uid;
  }
  return owner;
}

// The marks container runtimes leave: podman's, docker's, and the one
// systemd-nspawn writes and systemd inside any container keeps; runtimes
// also pass a `container` variable to the processes inside.
bool markedAsAContainer() {
  for (const char* mark : {"/run/.containerenv", "/.dockerenv", "/run/systemd/container"}) {
    struct stat st{};
    if (::lstat(mark, &st) == 0) return true;
  }
  return std::getenv("container") != nullptr;
}

// The parent of the process `pid`, as /proc/<pid>/status says; 0 when it
// cannot be told or is outside this process's pid namespace.
pid_t parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return 0;
}

// Whether this process's user namespace was made inside another one than
// the initial, as its ancestors show. No namespace shows its parent to
// those inside (NS_GET_PARENT answers EPERM, and another namespace's
// /proc/<pid>/ns links need CAP_SYS_PTRACE there), but anybody may read a
// process's uid_map, in the ids of the reader's namespace: one in this
// namespace shows the same lines as this process's own, and one in the
// initial namespace a single range of every id from 0. The nearest
// ancestor showing other lines is in another namespace, which is a
// parent's. An ancestor outside the pid namespace leaves it untold.
bool nestedNamespace() {
  // Deeper chains are a fork loop, not a login.
  constexpr int kMaxAncestors = 256;
  // One range of every id from 0, whatever it shows them as.
  const auto initial = [](const std::string& lines) {
    std::istringstream fields(lines);
    unsigned long inside = 1, outside = 0, count = 0;
    std::string more;
    return fields >> inside >> outside >> count && inside == 0 && count == 4294967295UL && !(fields >> more);
  };
  const auto own = procText("/proc/self/uid_map");
  if (!own || initial(*own)) return false;
  pid_t pid = ::getppid();
  for (int step = 0; step < kMaxAncestors && pid > 0; ++step) {
    const auto theirs = procText(("/proc/" + std::to_string(pid) + "/uid_map").c_str());
    if (!theirs) return false;
    if (*theirs != *own) return !initial(*theirs);
    pid = parentOf(pid);
  }
  return false;
}

}  // namespace

AccountLookup::Surroundings AccountLookup::Surroundings::ofThisProcess() {
  Surroundings here;
  here.etcOwner = ownerOfEtc();
  here.containerMarked = markedAsAContainer();
  here.nested = nestedNamespace();
  return here;
}

namespace {
}  // namespace

std::unique_ptr<AccountLookup> AccountLookup::ofFiles(const std::string& folder, uid_t owner) {
  return filesAt(AT_FDCWD, folder.c_str(), folder, owner);
}

AccountLookup::Operation::Operation(const AccountLookup& lookup) : answers_(std::make_unique<Answers>(lookup)) {}

AccountLookup::Operation::Operation(const AccountLookup& lookup, IdMaps maps, Self self, Surroundings surroundings)
    : answers_(std::make_unique<Answers>(lookup)),
      idMaps_(std::move(maps)),
      self_(std::move(self)),
      hostFound_(true),
      surroundings_(surroundings) {}

AccountLookup::Operation::~Operation() = default;

const Result<std::optional<AccountLookup::Group>, int>& AccountLookup::Operation::Answers::groupOf(gid_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) it = groups_.emplace(gid, lookup_.group(gid)).first;
  return it->second;
}

const Result<std::optional<AccountLookup::Account>, int>& AccountLookup::Operation::Answers::accountOf(uid_t uid) {
  auto it = accountsByUid_.find(uid);
  if (it == accountsByUid_.end()) it = accountsByUid_.emplace(uid, lookup_.account(uid)).first;
  return it->second;
}

const Result<std::optional<AccountLookup::Account>, int>& AccountLookup::Operation::Answers::accountNamed(
    const std::string& name) {
  auto it = accountsByName_.find(name);
  if (it == accountsByName_.end()) it = accountsByName_.emplace(name, lookup_.accountNamed(name)).first;
  return it->second;
}

const Result<AccountLookup::Listing, AccountLookup::Unlisted>& AccountLookup::Operation::Answers::listing() {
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

bool AccountLookup::IdMaps::showsParentsRoot() const {
  if (uids_.whole) return true;
  return std::any_of(uids_.ranges.begin(), uids_.ranges.end(),
                     [](const Map::Range& range) { return range.outside == 0 && range.count > 0; });
}

std::optional<uid_t> AccountLookup::IdMaps::unmappedUid() const {
  if (uids_.whole) return std::nullopt;
  return static_cast<uid_t>(uids_.overflow);
}

AccountLookup::Self AccountLookup::Self::ofThisProcess() { return Self{::geteuid(), ::getegid()}; }

const AccountLookup::IdMaps& AccountLookup::Operation::idMaps() {
  if (!idMaps_) idMaps_.emplace(IdMaps::ofThisProcess());
  return *idMaps_;
}

const AccountLookup::Self& AccountLookup::Operation::self() {
  if (!self_) self_.emplace(Self::ofThisProcess());
  return *self_;
}

namespace {

// Whether this process sees the folder `home` owned by `owner`: as the
// user reaches it, through /home linked to /var/home, say.
bool seenOwnedBy(const std::string& home, uid_t owner) {
  struct stat st{};
  return !home.empty() && home.front() == '/' && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == owner;
}

}  // namespace

std::optional<std::string> AccountLookup::Operation::Answers::homeSeenOwnedBy(uid_t uid, uid_t owner) const {
  // Asked at most twice a request for each account database, once for each side.
  const auto home = lookup_.homeOf(uid);
  if (!home.ok() || !*home || !seenOwnedBy(**home, owner)) return std::nullopt;
  return **home;
}

std::vector<AccountLookup::Home> AccountLookup::Operation::Answers::homesSeenOwnedBy(uid_t owner) const {
  std::vector<Home> owned;
  const auto all = lookup_.homes(kMaxAccounts);
  if (!all.ok()) return owned;
  // Most accounts share a few homes ("/nonexistent", "/"): each is looked at once.
  std::map<std::string, bool> seen;
  for (const Home& home : *all) {
    if (home.uid == 0) continue;
    auto it = seen.find(home.folder);
    if (it == seen.end()) it = seen.emplace(home.folder, seenOwnedBy(home.folder, owner)).first;
    if (it->second) owned.push_back(home);
  }
  return owned;
}

AccountLookup::Operation::Proof AccountLookup::Operation::proofIn(Answers& answers, bool hostsFiles) {
  const uid_t uid = self().uid;
  const auto parent = idMaps().parentUid(uid);
  if (!parent) return {};
  // Inside a namespace the host's root shows as the overflow uid: the
  // user is not the host's root there, whatever home a container's /root
  // shows.
  const bool rootRuledOut = hostsFiles && idMaps().unmappedUid().has_value();
  const auto proven = [&](Space space, uid_t id) -> std::optional<Proof> {
    if (rootRuledOut && id == 0) return std::nullopt;
    auto home = answers.homeSeenOwnedBy(id, uid);
    if (!home) return std::nullopt;
    return Proof{space, id, std::move(*home)};
  };
  if (*parent == uid) return proven(Space::Both, uid).value_or(Proof{});
  // The map leads to the parent's ids; keep-id keeps the ids shown.
  if (auto inParent = proven(Space::Parent, *parent)) return std::move(*inParent);
  return proven(Space::Shown, uid).value_or(Proof{});
}

std::optional<std::pair<uid_t, gid_t>> AccountLookup::Operation::led(Space space, uid_t uid, gid_t gid) {
  // An id not mapped here stands for nobody in particular on either side.
  const auto parentUid = idMaps().parentUid(uid);
  const auto parentGid = idMaps().parentGid(gid);
  if (!parentUid || !parentGid) return std::nullopt;
  switch (space) {
    case Space::Shown: return std::pair{uid, gid};
    case Space::Parent: return std::pair{*parentUid, *parentGid};
    case Space::Both:
      if (*parentUid != uid || *parentGid != gid) return std::nullopt;
      return std::pair{uid, gid};
    case Space::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

const AccountLookup::Surroundings& AccountLookup::Operation::surroundings() {
  if (!surroundings_) surroundings_.emplace(Surroundings::ofThisProcess());
  return *surroundings_;
}

bool AccountLookup::Operation::etcIsTheHosts() {
  // Outside a user namespace ids are the host's, whatever the files are.
  const auto hostRoot = idMaps().unmappedUid();
  if (!hostRoot) return true;
  // Inside one the host's root shows as the overflow uid; so does a
  // container's root under a namespace made in the container. Only a
  // privileged process maps the host's root into a namespace, where it
  // owns /etc as a mapped id: where the parent's root is mapped and /etc
  // shows as the overflow uid all the same, the parent is not the host.
  const Surroundings& here = surroundings();
  return here.etcOwner == hostRoot && !here.containerMarked && !here.nested && !idMaps().showsParentsRoot();
}

void AccountLookup::Operation::findHostFiles() {
  if (hostFound_) return;
  hostFound_ = true;
  hostFilesOwned_ = hostFilesAt(idMaps(), self().uid);
  surroundings();
  surroundings_->atRunHost = hostFilesOwned_.get();
}

AccountLookup::Operation::Answers* AccountLookup::Operation::hostAnswers() {
  findHostFiles();
  if (const AccountLookup* atRunHost = surroundings().atRunHost) {
    if (!hostAnswers_) hostAnswers_ = std::make_unique<Answers>(*atRunHost);
    return hostAnswers_.get();
  }
  return etcIsTheHosts() ? answers_.get() : nullptr;
}

const AccountLookup::Operation::Proof& AccountLookup::Operation::hostProof() {
  if (!hostProof_) {
    Answers* host = hostAnswers();
    hostProof_ = host != nullptr ? proofIn(*host, true) : Proof{};
  }
  return *hostProof_;
}

const AccountLookup::Operation::Proof& AccountLookup::Operation::ownProof() {
  if (!ownProof_) ownProof_ = proofIn(*answers_, false);
  return *ownProof_;
}

AccountLookup::Operation::WaysHome AccountLookup::Operation::wayIn(Answers& answers, const Proof& proof,
                                                                     bool hostsFiles) {
  WaysHome way{{}, hostsFiles};
  const auto add = [&way](uid_t uid, const std::string& home) {
    way.folders.push_back(home);
    way.folders.push_back("/run/user/" + std::to_string(uid));
  };
  if (proof.space != Space::Unknown) {
    add(proof.uid, proof.home);
    return way;
  }
  // Under `unshare -r unshare -r` no id here leads to the user's own: the
  // accounts whose home shows as the process's are the user's.
  for (const Home& home : answers.homesSeenOwnedBy(self().uid)) add(home.uid, home.folder);
  return way;
}

const AccountLookup::Operation::WaysHome& AccountLookup::Operation::waysHome() {
  if (!waysHome_) {
    // The host's files in /etc are proven as the host's, the host's root
    // ruled out as the user; a container's own as its own.
    const bool hosts = etcIsTheHosts();
    waysHome_ = wayIn(*answers_, hosts ? proofIn(*answers_, true) : ownProof(), hosts);
  }
  return *waysHome_;
}

const AccountLookup::Operation::WaysHome* AccountLookup::Operation::hostsWaysHome() {
  if (!hostsWaysHome_) {
    Answers* host = hostAnswers();
    hostsWaysHome_.emplace();
    if (host != nullptr && host != answers_.get()) hostsWaysHome_->emplace(wayIn(*host, hostProof(), true));
  }
  return *hostsWaysHome_ ? &**hostsWaysHome_ : nullptr;
}

AccountLookup::Holding AccountLookup::Operation::holding(gid_t group, uid_t user) {
  const bool processOwnGroup = user == self().uid && group == self().gid;
  Answers* host = hostAnswers();
  if (idMaps().whole() && host == answers_.get()) return answers_->holding(group, user, processOwnGroup);
  // Neither the host's files at /run/host/etc nor in /etc.
  if (host == nullptr) return Holding::Unchecked;
  const auto onHostIds = led(hostProof().space, user, group);
  if (!onHostIds) return Holding::Unchecked;
  const Holding onHost = host->holding(onHostIds->second, onHostIds->first, processOwnGroup);
  if (host == answers_.get() || onHost == Holding::Others) return onHost;
  // The container's own accounts, in the ids its files prove to speak.
  const auto ownIds = led(ownProof().space, user, group);
  if (!ownIds) return Holding::Unchecked;
  const Holding own = answers_->holding(ownIds->second, ownIds->first, processOwnGroup);
  if (own == Holding::Others) return own;
  return own == Holding::Unchecked || onHost == Holding::Unchecked ? Holding::Unchecked : Holding::OnlyUser;
}

AccountLookup::Holding AccountLookup::Operation::Answers::holding(gid_t group, uid_t user, bool processOwnGroup) {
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
  // list, the user's private group included: only the listing shows them,
  // and only a whole one shows that there is none.
  const auto& all = listing();
  if (!all.ok()) return Holding::Unchecked;
  bool listed = false;
  for (const Account& account : all->accounts) {
    if (account.uid == user) listed = true;
    if (account.group == group && account.uid != user && account.uid != 0) return Holding::Others;
  }
  if (all->cutShort) return Holding::Unchecked;
  if (listed) return Holding::OnlyUser;
  // A directory service that does not enumerate (sssd and LDAP by default)
  // leaves the user out of a listing it calls whole: the private group each
  // user gets where umask 002 is the default is theirs by that convention.
  const bool privateGroup = primary && *entry && (**entry).name == me.name;
  return privateGroup ? Holding::OnlyUser : Holding::Unchecked;
}

}  // namespace velmoran
