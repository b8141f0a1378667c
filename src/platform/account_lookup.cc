#include "platform/account_lookup.h"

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

#include "platform/app_paths.h"
#include "platform/private_files.h"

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

 private:
  // Adds the names `listed` to the group's members.
  static void addMembers(Group& group, char** listed) {
    for (char** member = listed; member != nullptr && *member != nullptr; ++member) addMember(group, *member);
  }
};

// The account files as the files service reads them: one entry a line,
// fields split by ":", blank lines and "#" comments skipped, the first
// entry of an id or name the one answered, and every entry of a gid
// giving the group to those it lists.
class FileAccountLookup final : public AccountLookup {
 public:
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
  Result<std::vector<Account>, Unlisted> accounts(std::size_t bound) const override {
    if (error_ != 0) return Err(Unlisted::Failed);
    if (accounts_.size() > bound) return Err(Unlisted::PastBound);
    std::vector<Account> all;
    all.reserve(accounts_.size());
    for (const Entry& entry : accounts_) all.push_back(entry.account);
    return all;
  }

 private:
  struct Entry {
    Account account;
    std::string home;
  };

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
  // Whether this database gives `uid` an account whose home this process
  // sees owned by `owner`.
  bool homeOwnedBy(uid_t uid, uid_t owner) const;

 private:
  const Result<std::optional<Group>, int>& groupOf(gid_t gid);
  const Result<std::optional<Account>, int>& accountOf(uid_t uid);
  const Result<std::optional<Account>, int>& accountNamed(const std::string& name);
  const Result<std::vector<Account>, Unlisted>& listing();

  const AccountLookup& lookup_;
  std::map<gid_t, Result<std::optional<Group>, int>> groups_;
  std::map<uid_t, Result<std::optional<Account>, int>> accountsByUid_;
  std::map<std::string, Result<std::optional<Account>, int>> accountsByName_;
  std::optional<Result<std::vector<Account>, Unlisted>> listing_;
};

std::unique_ptr<AccountLookup> AccountLookup::ofFiles(const std::string& folder) {
  // Only the owner may write them, as /etc's are.
  const auto read = [&folder](const char* name) -> Result<std::string, FileError> {
    mode_t mode = 0;
    auto text = PrivateFiles::read(folder + "/" + name, kMaxAccountFileBytes, &mode);
    if (text.ok() && (mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Err(FileError::fromErrno("open", folder + "/" + name, EPERM));
    }
    return text;
  };
  auto passwd = read("passwd");
  auto group = read("group");
  const auto missing = [](const Result<std::string, FileError>& file) {
    return !file.ok() && file.error().code == FileError::Code::NotFound;
  };
  if (missing(passwd) || missing(group)) return nullptr;
  return std::make_unique<FileAccountLookup>(std::move(passwd), std::move(group));
}

AccountLookup::Operation::Operation(const AccountLookup& lookup) : answers_(std::make_unique<Answers>(lookup)) {}

AccountLookup::Operation::Operation(const AccountLookup& lookup, IdMaps maps, Self self,
                                    const AccountLookup* hostFiles)
    : answers_(std::make_unique<Answers>(lookup)),
      idMaps_(std::move(maps)),
      self_(std::move(self)),
      hostLookedFor_(true),
      hostFiles_(hostFiles) {}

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

const Result<std::vector<AccountLookup::Account>, AccountLookup::Unlisted>&
AccountLookup::Operation::Answers::listing() {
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
  Self self{::geteuid(), ::getegid(), AppPaths::resolveHome(), {}};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    self.runtimeFolder = runtime;
  }
  return self;
}

const AccountLookup::IdMaps& AccountLookup::Operation::idMaps() {
  if (!idMaps_) idMaps_.emplace(IdMaps::ofThisProcess());
  return *idMaps_;
}

const AccountLookup::Self& AccountLookup::Operation::self() {
  if (!self_) self_.emplace(Self::ofThisProcess());
  return *self_;
}

bool AccountLookup::Operation::Answers::homeOwnedBy(uid_t uid, uid_t owner) const {
  // Asked at most twice a request, once for each side.
  const auto home = lookup_.homeOf(uid);
  if (!home.ok() || !*home || (*home)->empty() || (*home)->front() != '/') return false;
  // As the user reaches it: through /home linked to /var/home, say.
  struct stat st{};
  return ::stat((*home)->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
}

AccountLookup::Operation::Space AccountLookup::Operation::space() {
  if (space_) return *space_;
  const uid_t uid = self().uid;
  const auto parent = idMaps().parentUid(uid);
  const bool shown = parent && answers_->homeOwnedBy(uid, uid);
  const bool inParent = parent && (*parent == uid ? shown : answers_->homeOwnedBy(*parent, uid));
  space_ = shown && inParent ? Space::Both : shown ? Space::Shown : inParent ? Space::Parent : Space::Unknown;
  return *space_;
}

AccountLookup::Operation::Answers* AccountLookup::Operation::hostAnswers() {
  if (!hostLookedFor_) {
    hostLookedFor_ = true;
    hostFilesOwned_ = ofFiles(kHostFiles);
    hostFiles_ = hostFilesOwned_.get();
  }
  if (hostFiles_ == nullptr) return nullptr;
  if (!hostAnswers_) {
    hostAnswers_ = std::make_unique<Answers>(*hostFiles_);
    // The host's files speak the host's ids; keep-id keeps the user's, and
    // the user's home, bind-mounted where it is outside, shows that it did.
    const uid_t uid = self().uid;
    if (!hostAnswers_->homeOwnedBy(uid, uid)) hostFiles_ = nullptr;
  }
  return hostFiles_ != nullptr ? hostAnswers_.get() : nullptr;
}

AccountLookup::Holding AccountLookup::Operation::holding(gid_t group, uid_t user) {
  const bool processOwnGroup = user == self().uid && group == self().gid;
  const IdMaps& maps = idMaps();
  if (maps.whole()) return answers_->holding(group, user, processOwnGroup);
  // The ids as the database speaks them: an id not mapped here stands for
  // nobody in particular in either.
  const auto parentUser = maps.parentUid(user);
  const auto parentGroup = maps.parentGid(group);
  if (!parentUser || !parentGroup) return Holding::Unchecked;
  switch (space()) {
    case Space::Shown: {
      const Holding inside = answers_->holding(group, user, processOwnGroup);
      if (inside != Holding::OnlyUser) return inside;
      Answers* host = hostAnswers();
      return host != nullptr ? host->holding(group, user, processOwnGroup) : Holding::Unchecked;
    }
    case Space::Parent: return answers_->holding(*parentGroup, *parentUser, processOwnGroup);
    case Space::Both:
      if (*parentUser != user || *parentGroup != group) return Holding::Unchecked;
      return answers_->holding(group, user, processOwnGroup);
    case Space::Unknown: return Holding::Unchecked;
  }
  return Holding::Unchecked;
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
