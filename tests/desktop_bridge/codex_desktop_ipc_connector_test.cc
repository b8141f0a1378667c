#include "desktop_bridge/codex_desktop_ipc_connector.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_codex_desktop.h"
#include "support/fake_clock.h"
#include "support/rootless_namespace.h"
#include "support/temp_home.h"

namespace velmoran::desktop_bridge {
namespace {

using nlohmann::json;
using Code = CodexDesktopIPCError::Code;
using Connector = CodexDesktopIPCConnector;
using fake_codex_desktop::eventually;
using fake_codex_desktop::FakeCodexDesktop;
using fake_codex_desktop::snapshot;
using namespace std::chrono_literals;

constexpr const char* kConnecting = "正在连接 Codex Desktop IPC…";
constexpr const char* kConnected = "已连接 Codex Desktop IPC";
constexpr const char* kReconnecting = "Codex Desktop IPC 已断开，准备重连";

// What the connector reported, from whichever thread.
class Reports {
 public:
  Connector::Callbacks callbacks() {
    Connector::Callbacks callbacks;
    callbacks.onStatus = [this](const std::string& text) { add(statuses_, text); };
    callbacks.onQuestion = [this](const state::CodexDesktopQuestionRequest& request) {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      questions_.push_back(request.conversationID + "/" + request.requestID);
    };
    callbacks.onConfirmation = [this](const std::string& conversation, const state::CodexDesktopQuestionRequest& request) {
      add(confirmed_, conversation + "/" + request.requestID);
    };
    callbacks.onExpiration = [this](const std::string& conversation, const state::CodexDesktopQuestionRequest& request) {
      add(expired_, conversation + "/" + request.requestID);
    };
    return callbacks;
  }
  std::vector<std::string> statuses() const { return read(statuses_); }
  std::vector<std::string> questions() const { return read(questions_); }
  // The delivered request `conversation`/`requestID`.
  state::CodexDesktopQuestionRequest request(const std::string& conversation, const std::string& requestID) const {
    std::lock_guard lock(mu_);
    for (const auto& request : requests_) {
      if (request.conversationID == conversation && request.requestID == requestID) return request;
    }
    ADD_FAILURE() << "not delivered: " << conversation << "/" << requestID;
    return {};
  }
  std::vector<std::string> confirmed() const { return read(confirmed_); }
  std::vector<std::string> expired() const { return read(expired_); }
  std::size_t countOf(const std::string& status) const {
    const auto all = statuses();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), status));
  }

 private:
  void add(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(text));
  }
  std::vector<std::string> read(const std::vector<std::string>& list) const {
    std::lock_guard lock(mu_);
    return list;
  }
  mutable std::mutex mu_;
  std::vector<std::string> statuses_, questions_, confirmed_, expired_;
  std::vector<state::CodexDesktopQuestionRequest> requests_;
};

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

state::CodexDesktopAnswers answerA() { return {{"q1", {"A"}}}; }

class CodexDesktopIPCConnectorTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return home_.path() + "/.codex/ipc/ipc.sock"; }

  // A connector following `targets` on a running fake desktop application.
  void startConnected(const std::vector<std::string>& targets) {
    desktop_ = std::make_unique<FakeCodexDesktop>(socketPath());
    connector_.start(home_.path(), CodexDesktopIPCCodec::kMaxFrameBytes, targets, reports_.callbacks());
    eventually([&] { return reports_.countOf(kConnected) == 1; });
  }
  bool follows(const std::string& conversation) const {
    return connector_.followedConversationIDs().contains(conversation);
  }
  // The discovery requests the desktop application got for a conversation.
  std::size_t discoveriesOf(const std::string& conversation) const {
    std::size_t count = 0;
    for (const auto& frame : desktop_->framesOf("thread-owner-discovery")) {
      if (frame["params"]["conversationId"] == conversation) ++count;
    }
    return count;
  }
  // The connector's delay before its next attempt, once it waits.
  std::chrono::milliseconds nextDelay() {
    std::optional<std::chrono::steady_clock::time_point> next;
    eventually([&] { return (next = connector_.nextAttemptAt()).has_value(); });
    return std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock_.monotonicNow());
  }

  testing::TempHome home_;
  testing::FakeClock clock_;
  Reports reports_;
  Reports laterReports_;  // of a start after the first
  std::unique_ptr<FakeCodexDesktop> desktop_;
  Connector connector_{clock_};  // declared last: stops before the desktop goes
};

TEST(CodexDesktopIPCConnectorBoundsTest, TargetsAreTheFirstTwentyValidDistinctIdentifiers) {
  std::vector<std::string> ids = {"", "c0", "c0", "bad\u0007", "fmt\u200b", std::string(161, 'x'), " c1 "};
  for (int i = 2; i < 25; ++i) ids.push_back("c" + std::to_string(i));
  ids.push_back(std::string(160, 'y'));
  const auto bounded = Connector::boundedConversationIDs(ids);
  std::vector<std::string> want = {"c0", " c1 "};
  for (int i = 2; i < 20; ++i) want.push_back("c" + std::to_string(i));
  EXPECT_EQ(bounded, want);
}

TEST(CodexDesktopIPCConnectorBoundsTest, TheSocketSearchStopsAtTheFirstThingThere) {
  testing::TempHome home;
  const std::string tmp = home.path() + "/tmp";
  const std::string shared = home.path() + "/shared";  // stands in for /tmp, empty here
  const uid_t uid = ::getuid();
  const std::string inHome = home.path() + "/.codex/ipc/ipc.sock";
  const std::string inTmp = tmp + "/codex-ipc/ipc-" + std::to_string(uid) + ".sock";
  const int tmpListener = fake_codex_desktop::listenAt(inTmp);

  EXPECT_EQ(Connector::socketPath(home.path(), tmp, uid, shared).value(), inTmp) << "the home has none";
  EXPECT_EQ(Connector::socketPath(home.path(), tmp + "/", uid, shared).value(), inTmp);
  EXPECT_EQ(Connector::socketPath(home.path(), home.path() + "/none", uid, shared).error().code, Code::SocketMissing);

  // A regular file in the home's place ends the search, though a socket follows.
  home.writeFile(".codex/ipc/ipc.sock", "x");
  EXPECT_EQ(Connector::socketPath(home.path(), tmp, uid, shared).error().code, Code::InvalidSocket);

  // A symbolic link is followed to the socket it names.
  std::filesystem::remove(inHome);
  std::filesystem::create_symlink(inTmp, inHome);
  EXPECT_EQ(Connector::socketPath(home.path(), tmp, uid, shared).value(), inTmp);

  // Another user's socket ends the search.
  EXPECT_EQ(Connector::socketPath(home.path(), tmp, uid + 1, shared).error().code, Code::SocketOwnerMismatch);

  // A socket whose path does not fit the address is passed over.
  std::filesystem::remove(inHome);
  std::string deep = home.path() + "/";
  while (deep.size() < 110) deep += "d";
  const int deepListener = fake_codex_desktop::listenAt(deep + "/.codex/ipc/ipc.sock");
  EXPECT_EQ(Connector::socketPath(deep, tmp, uid, shared).value(), inTmp);
  ::close(deepListener);
  ::close(tmpListener);
}

// A sticky folder anyone can write to, standing in for /tmp.
std::string makeSharedFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), 01777), 0);
  return path;
}

// The places the search looks in: a home, the user's temporary directory and
// a sticky folder anyone can write to, standing in for /tmp.
struct SearchPlaces {
  testing::TempHome home;
  const uid_t uid = ::getuid();
  const std::string tmp = home.path() + "/tmp";
  const std::string shared = makeSharedFolder(home.path() + "/shared");
  const std::string inShared = shared + "/codex-ipc-" + std::to_string(uid) + ".sock";
  const std::string inTmp = tmp + "/codex-ipc/ipc-" + std::to_string(uid) + ".sock";

  Result<std::string, CodexDesktopIPCError> search() const {
    return Connector::socketPath(home.path(), tmp, uid, shared);
  }
};

TEST(CodexDesktopIPCConnectorBoundsTest, WhatIsNotOursInASharedFolderIsPassedOver) {
  SearchPlaces places;
  const std::string& inShared = places.inShared;
  const std::string& inTmp = places.inTmp;

  // Alone, the thing passed over is what the search reports.
  places.home.writeFile("shared/codex-ipc-" + std::to_string(places.uid) + ".sock", "x");
  EXPECT_EQ(places.search().error().code, Code::InvalidSocket);

  const int tmpListener = fake_codex_desktop::listenAt(inTmp);
  EXPECT_EQ(places.search().value(), inTmp) << "a file there";

  std::filesystem::remove(inShared);
  std::filesystem::create_directory(inShared);
  EXPECT_EQ(places.search().value(), inTmp) << "a folder there";

  // The user's own link in the shared folder is followed.
  std::filesystem::remove(inShared);
  const std::string elsewhere = places.home.path() + "/elsewhere/desktop.sock";
  const int elsewhereListener = fake_codex_desktop::listenAt(elsewhere);
  std::filesystem::create_symlink(elsewhere, inShared);
  EXPECT_EQ(places.search().value(), elsewhere);

  // So is a link in the user's own folder to a link of theirs in the shared one.
  std::filesystem::create_directories(places.home.path() + "/.codex/ipc");
  std::filesystem::create_symlink(inShared, places.home.path() + "/.codex/ipc/ipc.sock");
  EXPECT_EQ(places.search().value(), elsewhere);
  std::filesystem::remove(places.home.path() + "/.codex/ipc/ipc.sock");
  ::close(elsewhereListener);
  ::close(tmpListener);
}

TEST(CodexDesktopIPCConnectorBoundsTest, AnotherUsersSocketOrLinkInASharedFolderIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  constexpr uid_t kStranger = 65534;
  SearchPlaces places;
  const std::string& inShared = places.inShared;
  const std::string& inTmp = places.inTmp;

  const int strangerListener = fake_codex_desktop::listenAt(inShared);
  ASSERT_EQ(::lchown(inShared.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(places.search().error().code, Code::SocketOwnerMismatch);
  const int tmpListener = fake_codex_desktop::listenAt(inTmp);
  EXPECT_EQ(places.search().value(), inTmp) << "a stranger's socket";
  ::close(strangerListener);

  // A stranger's link to another socket of the user's is never followed.
  std::filesystem::remove(inShared);
  const std::string usersOther = places.home.path() + "/other/agent.sock";
  const int otherListener = fake_codex_desktop::listenAt(usersOther);
  std::filesystem::create_symlink(usersOther, inShared);
  ASSERT_EQ(::lchown(inShared.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(places.search().value(), inTmp) << "a stranger's link";
  ::close(tmpListener);
  std::filesystem::remove(inTmp);
  EXPECT_EQ(places.search().error().code, Code::SocketOwnerMismatch);

  // Nor when the stranger also owns the shared folder.
  ASSERT_EQ(::lchown(places.shared.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(places.search().error().code, Code::SocketOwnerMismatch);
  ::close(otherListener);
}

// One thing the test makes under its temporary root, then gives to `owner`.
struct PlacedEntry {
  enum class Kind { Folder, Socket, Link };
  Kind kind;
  const char* path;    // under the root
  uid_t owner;
  const char* target;  // of a link: under the root when it starts with "/", else the link's text
};

// `path` with "%" standing for `id`.
std::string named(std::string path, const std::string& id) {
  if (const auto at = path.find('%'); at != std::string::npos) path.replace(at, 1, id);
  return path;
}

// Makes `entries` under `root`, each given to its owner, "%" in a path
// standing for `id`; the listening sockets made.
std::vector<int> placeEntries(const std::string& root, const std::vector<PlacedEntry>& entries,
                              const std::string& id = {}) {
  std::vector<int> listeners;
  for (const auto& entry : entries) {
    const std::string path = root + "/" + named(entry.path, id);
    switch (entry.kind) {
      case PlacedEntry::Kind::Folder:
        std::filesystem::create_directories(path);
        break;
      case PlacedEntry::Kind::Socket:
        listeners.push_back(fake_codex_desktop::listenAt(path));
        break;
      case PlacedEntry::Kind::Link: {
        const std::string target = entry.target;
        std::filesystem::create_symlink(target.front() == '/' ? root + target : target, path);
        break;
      }
    }
    EXPECT_EQ(::lchown(path.c_str(), entry.owner, entry.owner), 0) << path;
  }
  return listeners;
}

TEST(CodexDesktopIPCConnectorBoundsTest, BelowASharedFolderOnlyTheUsersOrRootsFoldersAndLinksAreUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // The search is asked for kUser's socket, so root's objects stand for
  // the system's and kStranger's for another local user's.
  constexpr uid_t kUser = 12345;
  constexpr uid_t kStranger = 23456;
  constexpr uid_t kRoot = 0;
  using Kind = PlacedEntry::Kind;
  // The candidates are <root>/.codex/ipc/ipc.sock, shared/codex-ipc-12345.sock
  // and <tmp>/codex-ipc/ipc-12345.sock; "shared" is sticky and world-writable.
  struct Case {
    const char* name;
    const char* tmp;  // the user's temporary directory, under the root
    std::vector<PlacedEntry> entries;
    const char* want;  // the path found, under the root; empty: the error below
    Code wantError = Code::SocketOwnerMismatch;
  };
  const Case kCases[] = {
      {"a stranger's folder holding our link to our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kStranger, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kUser, "/mine/agent.sock"}},
       ""},
      {"our folder holding a stranger's link to our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kStranger, "/mine/agent.sock"}},
       ""},
      {"our folder holding our link to our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kUser, "/mine/agent.sock"}},
       "mine/agent.sock"},
      {"root's folder holding root's link to our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kRoot, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kRoot, "/mine/agent.sock"}},
       "mine/agent.sock"},
      {"our socket directly in the shared folder",
       "none",
       {{Kind::Socket, "shared/codex-ipc-12345.sock", kUser, ""}},
       "shared/codex-ipc-12345.sock"},
      {"our socket in our folder",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""}, {Kind::Socket, "shared/codex-ipc/ipc-12345.sock", kUser, ""}},
       "shared/codex-ipc/ipc-12345.sock"},
      {"our socket in a stranger's folder",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kStranger, ""},
        {Kind::Socket, "shared/codex-ipc/ipc-12345.sock", kUser, ""}},
       ""},
      {"our socket below a stranger's folder deeper down",
       "shared/mine/theirs",
       {{Kind::Folder, "shared/mine", kUser, ""},
        {Kind::Folder, "shared/mine/theirs", kStranger, ""},
        {Kind::Folder, "shared/mine/theirs/codex-ipc", kUser, ""},
        {Kind::Socket, "shared/mine/theirs/codex-ipc/ipc-12345.sock", kUser, ""}},
       ""},
      {"our link whose target passes a stranger's folder",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""},
        {Kind::Folder, "shared/trap", kStranger, ""},
        {Kind::Socket, "shared/trap/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kUser, "/shared/trap/agent.sock"}},
       ""},
      {"our relative link climbing out of the shared folder",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-12345.sock", kUser, "../../mine/agent.sock"}},
       "mine/agent.sock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome root;
    makeSharedFolder(root.path() + "/shared");
    const std::vector<int> listeners = placeEntries(root.path(), c.entries);
    const auto found =
        Connector::socketPath(root.path(), root.path() + "/" + c.tmp, kUser, root.path() + "/shared");
    const std::string got = found.ok() ? found.value() : "";
    EXPECT_EQ(got, *c.want ? root.path() + "/" + c.want : "") << (found.ok() ? "" : found.error().detail);
    if (!*c.want && !found.ok()) {
      EXPECT_EQ(found.error().code, c.wantError) << found.error().detail;
    }
    for (const int listener : listeners) ::close(listener);
  }
}

// Inside the containers users run, the host's root and every other host
// user not mapped show as the overflow uid: root's folders on the way to
// the user's home, as the account files give it, still count (here the
// shared folder is, as /tmp is to a home made under it), but what such an
// owner made directly in a shared sticky folder (another user's link or
// folder there) is never followed, as anybody may have made it. Off the
// way home, such a shared folder could be anybody's, and nothing in it is
// followed.
TEST(CodexDesktopIPCConnectorBoundsTest, InAUserNamespaceOnlyTheUsersOwnEntriesInASharedFolderAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  using testing::rootless_namespace::Map;
  constexpr uid_t kUser = 54321;
  constexpr uid_t kStranger = 23456;
  constexpr uid_t kRoot = 0;
  using Kind = PlacedEntry::Kind;
  // "shared" is root's, sticky and world-writable, as /tmp; "%" in a path
  // stands for the user's id inside the namespace.
  struct Case {
    const char* name;
    const char* tmp;  // the user's temporary directory, under the root
    std::vector<PlacedEntry> entries;
    const char* want;  // the path found, under the root; empty: none
    bool offTheWayHome = false;  // the home is "mine", not under the shared folder
  };
  const Case kCases[] = {
      {"our link to our socket, the shared folder off the way home",
       "none",
       {{Kind::Socket, "mine/agent.sock", kUser, ""}, {Kind::Link, "shared/codex-ipc-%.sock", kUser, "/mine/agent.sock"}},
       "",
       true},
      {"a stranger's link to our socket",
       "none",
       {{Kind::Socket, "mine/agent.sock", kUser, ""}, {Kind::Link, "shared/codex-ipc-%.sock", kStranger, "/mine/agent.sock"}},
       ""},
      {"a stranger's folder holding our link to our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kStranger, ""},
        {Kind::Socket, "mine/agent.sock", kUser, ""},
        {Kind::Link, "shared/codex-ipc/ipc-%.sock", kUser, "/mine/agent.sock"}},
       ""},
      {"root's folder in the shared folder holding our socket",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kRoot, ""}, {Kind::Socket, "shared/codex-ipc/ipc-%.sock", kUser, ""}},
       ""},
      {"our link to our socket",
       "none",
       {{Kind::Socket, "mine/agent.sock", kUser, ""}, {Kind::Link, "shared/codex-ipc-%.sock", kUser, "/mine/agent.sock"}},
       "mine/agent.sock"},
      {"our socket in our folder",
       "shared",
       {{Kind::Folder, "shared/codex-ipc", kUser, ""}, {Kind::Socket, "shared/codex-ipc/ipc-%.sock", kUser, ""}},
       "shared/codex-ipc/ipc-%.sock"},
      {"our socket in our home",
       "none",
       {{Kind::Socket, ".codex/ipc/ipc.sock", kUser, ""}},
       ".codex/ipc/ipc.sock"},
  };
  const auto namespaces = testing::rootless_namespace::runInside(kUser, kUser, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  for (const Map map : {Map::OnlyUser, Map::RootIsUser, Map::KeepId}) {
    SCOPED_TRACE(testing::rootless_namespace::nameOf(map));
    const std::string inside = std::to_string(map == Map::RootIsUser ? 0 : kUser);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      // The user's own folder holds the places, as a home would.
      testing::TempHome top;
      ASSERT_EQ(::chown(top.path().c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
      const std::string root = top.path() + "/var";
      makeSharedFolder(root + "/shared");
      const std::vector<int> listeners = placeEntries(root, c.entries, inside);
      const std::string want = *c.want ? root + "/" + named(c.want, inside) : "";
      const std::string home = root + (c.offTheWayHome ? "/mine" : "/shared/home");
      placeEntries(root, {{Kind::Folder, "shared/home", kUser, ""}});
      // The folders the sockets were made in are the user's, as in a home.
      for (const char* folder : {"mine", ".codex", ".codex/ipc"}) {
        if (std::filesystem::exists(root + "/" + folder)) placeEntries(root, {{Kind::Folder, folder, kUser, ""}});
      }
      // The host's account files, its root's, give the user that home.
      testing::TempHome files;
      std::vector<std::pair<std::string, std::string>> replaced;
      for (const auto& [name, text] : {std::pair<std::string, std::string>{"passwd", "root:x:0:0::/root:/bin/sh\nme:x:" +
                                                                                       std::to_string(kUser) + ":" +
                                                                                       std::to_string(kUser) + "::" +
                                                                                       home + ":/bin/sh\n"},
                                       {"group", "root:x:0:\nme:x:" + std::to_string(kUser) + ":\n"},
                                       {"nsswitch.conf", "passwd: files\ngroup: files\n"}}) {
        const std::string file = files.path() + "/" + name;
        std::ofstream(file) << text;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        replaced.emplace_back("/etc/" + name, file);
      }
      const auto outcome = testing::rootless_namespace::runWithFilesReplaced(replaced, [&] {
        return testing::rootless_namespace::runInside(kUser, kUser, map, [&] {
                 const auto found = Connector::socketPath(root, root + "/" + c.tmp, ::geteuid(), root + "/shared");
                 const std::string got = found.ok() ? found.value() : "";
                 return got == want ? std::string()
                                    : "found \"" + got + "\"" + (found.ok() ? "" : ": " + found.error().detail);
               })
            .text;
      });
      for (const int listener : listeners) ::close(listener);
      if (outcome.refused) GTEST_SKIP() << outcome.text;
      EXPECT_EQ(outcome.text, "");
    }
  }
}

// With nothing mapped every file shows as the overflow uid, the user's own
// too: the search cannot tell whose the socket is, and says it refused it
// rather than that there is none.
TEST(CodexDesktopIPCConnectorBoundsTest, InANamespaceWithNoMapTheSocketIsRefusedAsUnchecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  using testing::rootless_namespace::Map;
  constexpr uid_t kUser = 54321;
  testing::TempHome top;
  ASSERT_EQ(::chown(top.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string root = top.path() + "/var";
  makeSharedFolder(root + "/shared");
  const std::vector<int> listeners =
      placeEntries(root, {{PlacedEntry::Kind::Socket, ".codex/ipc/ipc.sock", kUser, ""}}, std::to_string(kUser));
  const auto outcome = testing::rootless_namespace::runInside(kUser, kUser, Map::Nothing, [&] {
    const auto found = Connector::socketPath(root, root + "/none", ::geteuid(), root + "/shared");
    if (found.ok()) return "found \"" + found.value() + "\"";
    if (found.error().code != Code::SocketOwnerMismatch) return "not refused: " + found.error().detail;
    return found.error().reason.find("无法核实") == std::string::npos ? "reason: " + found.error().reason
                                                                       : std::string();
  });
  for (const int listener : listeners) ::close(listener);
  if (outcome.refused) GTEST_SKIP() << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

// The child that swaps `name` and `other` in `folder` as `uid`, over and over,
// until the parent closes the write end of `stop` (a non-blocking pipe).
// Only system calls after the fork: the test process has threads.
pid_t startSwapper(const std::string& folder, const char* name, const char* other, uid_t uid, const int (&stop)[2]) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(dir);
    ::close(stop[0]);
    return pid;
  }
  ::close(stop[1]);
  if (dir < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  char byte = 0;
  for (;;) {
    if (::read(stop[0], &byte, 1) == 0) ::_exit(0);
    ::renameat2(dir, name, dir, other, RENAME_EXCHANGE);
  }
}

// The socket's folder is the user's, but anyone may rename what is in it:
// another user swaps the socket's name with another socket of the user's,
// or with their own link to one, while the search walks and after it.
// Such a folder is refused before anything in it is judged.
TEST(CodexDesktopIPCConnectorRaceTest, ASocketFolderOthersMayRenameInIsRefusedWhileNamesAreSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kStranger = 23456;
  constexpr int kAttempts = 300;
  struct Case {
    const char* name;
    bool strangersLink;  // the decoy is the stranger's link to the user's other socket
  };
  const Case kCases[] = {
      {"the user's other socket in the same folder", false},
      {"the stranger's link to the user's other socket", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::string folder = home.path() + "/.codex/ipc";
    FakeCodexDesktop desktop(folder + "/ipc.sock");
    std::unique_ptr<FakeCodexDesktop> decoy;
    if (c.strangersLink) {
      decoy = std::make_unique<FakeCodexDesktop>(home.path() + "/agent/agent.sock");
      const std::string link = folder + "/decoy.sock";
      ASSERT_EQ(::symlink(decoy->path().c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), kStranger, kStranger), 0);
    } else {
      decoy = std::make_unique<FakeCodexDesktop>(folder + "/decoy.sock");
    }
    // The swapper holds the folder open, so the folders above need not let it in.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t swapper = startSwapper(folder, "ipc.sock", "decoy.sock", kStranger, stop);
    ASSERT_GT(swapper, 0);
    int found = 0;
    std::string description;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Nothing in the other two places the search looks.
      auto socket = Connector::findSocket(home.path(), home.path() + "/none", ::geteuid(), home.path() + "/none");
      if (socket.ok()) {
        ++found;
        auto client = CodexDesktopIPCClient::connect(socket.value().file.get(), socket.value().path, 5s,
                                                     CodexDesktopIPCCodec::kMaxFrameBytes, nullptr, nullptr);
        if (client.ok()) {
          client.value()->stop();
          client.value()->waitUntilClosed();
        }
        continue;
      }
      EXPECT_EQ(socket.error().code, Code::SocketOwnerMismatch);
      description = socket.error().description();
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swapper could not become the stranger";
    EXPECT_EQ(found, 0);
    EXPECT_EQ(decoy->connectionCount(), 0u);
    EXPECT_EQ(desktop.connectionCount(), 0u);
    char* real = ::realpath(folder.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string walked = real;
    std::free(real);
    EXPECT_EQ(description, "Codex Desktop IPC socket 无法使用：ipc.sock 位于其他用户可改动的文件夹 " + walked + " 中");
  }
}

TEST_F(CodexDesktopIPCConnectorTest, FailedAttemptsBackOffToSixtySecondsAndAConnectionResetsTheDelay) {
  connector_.start(home_.path(), CodexDesktopIPCCodec::kMaxFrameBytes, {"conv-a"}, reports_.callbacks());
  const std::chrono::milliseconds kWant[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t attempt = 0; attempt < std::size(kWant); ++attempt) {
    SCOPED_TRACE(attempt);
    eventually([&] { return reports_.countOf(kConnecting) == attempt + 1; });
    EXPECT_EQ(nextDelay(), kWant[attempt]);
    clock_.advance(std::chrono::duration<double>(kWant[attempt]).count() - 0.001);
    EXPECT_TRUE(connector_.nextAttemptAt()) << "not before its time";
    clock_.advance(0.001);
  }
  eventually([&] { return reports_.countOf(kConnecting) == std::size(kWant) + 1; });
  const auto statuses = reports_.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], kConnecting);
  EXPECT_EQ(statuses[1], CodexDesktopIPCError(Code::SocketMissing).description());

  // The desktop application appears; its crash is followed by an attempt 1 s later.
  EXPECT_EQ(nextDelay(), 60s);
  desktop_ = std::make_unique<FakeCodexDesktop>(socketPath());
  desktop_->own("conv-a");
  clock_.advance(60);
  eventually([&] { return desktop_->followingChanges().size() == 1; });
  desktop_->resetConnections();
  eventually([&] { return reports_.countOf(kReconnecting) == 1; });
  EXPECT_EQ(nextDelay(), 1s);
  clock_.advance(1);
  eventually([&] { return desktop_->followingChanges().size() == 2; });
  EXPECT_EQ(desktop_->connectionCount(), 2u);
  EXPECT_EQ(desktop_->followingChanges(), (std::vector<std::string>{"+conv-a", "+conv-a"}))
      << "a new connection follows again";
}

TEST_F(CodexDesktopIPCConnectorTest, FollowsOwnedTargetsAndUnfollowsThoseDropped) {
  desktop_ = std::make_unique<FakeCodexDesktop>(socketPath());
  desktop_->own("a");
  desktop_->own("b");
  desktop_->own("untrusted", /*acceptsInput=*/false);
  desktop_->own("d");
  connector_.start(home_.path(), CodexDesktopIPCCodec::kMaxFrameBytes, {"a", "b", "nobody", "untrusted"},
                   reports_.callbacks());
  eventually([&] { return follows("a") && follows("b") && discoveriesOf("untrusted") == 1; });
  EXPECT_EQ(discoveriesOf("nobody"), 1u);
  EXPECT_EQ(connector_.followedConversationIDs(), (std::set<std::string>{"a", "b"}));

  // A conversation leaves: unfollowed. One arrives: asked at once. Those
  // asked less than 30 s ago are not asked again.
  connector_.updateFollowTargets({"b", "nobody", "d"});
  eventually([&] { return desktop_->followingChanges().size() == 4; });
  EXPECT_FALSE(follows("a"));
  EXPECT_EQ(desktop_->followingChanges(), (std::vector<std::string>{"+a", "+b", "-a", "+d"}));
  EXPECT_EQ(discoveriesOf("nobody"), 1u);

  clock_.advance(30);
  connector_.updateFollowTargets({"b", "nobody", "d", "a"});
  eventually([&] { return desktop_->followingChanges().size() == 5; });
  EXPECT_EQ(discoveriesOf("nobody"), 2u) << "asked again after 30 s";

  // Another client asks who follows: only followed conversations answer, to it alone.
  desktop_->broadcast({{"type", "broadcast"},
                       {"method", "thread-stream-following-status-requested"},
                       {"version", 1},
                       {"sourceClientId", "other-window"},
                       {"params", {{"hostId", "local"}, {"conversationId", "b"}}}});
  desktop_->broadcast({{"type", "broadcast"},
                       {"method", "thread-stream-following-status-requested"},
                       {"version", 1},
                       {"sourceClientId", "other-window"},
                       {"params", {{"hostId", "local"}, {"conversationId", "nobody"}}}});
  eventually([&] { return desktop_->followingChanges().size() == 6; });
  const auto targeted = desktop_->framesOf("thread-stream-following-changed").back();
  EXPECT_EQ(targeted["params"]["conversationId"], "b");
  EXPECT_EQ(targeted["targetClientIds"], json::array({"other-window"}));
}

TEST_F(CodexDesktopIPCConnectorTest, EachQuestionIsDeliveredOnceAndClosesConfirmedOrExpired) {
  startConnected({});
  desktop_->own("a");
  connector_.updateFollowTargets({"a"});
  eventually([&] { return follows("a"); });

  desktop_->broadcast(snapshot("a", 1, {"r1", "r2", "r3"}));
  eventually([&] { return reports_.questions().size() == 3; });
  desktop_->broadcast(snapshot("a", 2, {"r1", "r2", "r3"}));  // the same questions again: nothing new

  const auto r1 = reports_.request("a", "r1");
  EXPECT_EQ(r1.questions.at(0).options, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(connector_.submit(r1, answerA()).ok());
  EXPECT_EQ(connector_.submit(r1, answerA()).error().code, Code::DuplicateSubmission);
  ASSERT_EQ(desktop_->framesOf("thread-follower-submit-user-input").size(), 1u) << "reaches the desktop once";
  EXPECT_EQ(desktop_->framesOf("thread-follower-submit-user-input")[0]["params"]["response"],
            json({{"answers", {{"q1", {{"answers", {"A"}}}}}}}));

  // r1 answered from here and r2 answered elsewhere close; r3 stays open.
  desktop_->broadcast(snapshot("a", 3, {"r3"}, {"r1", "r2"}));
  eventually([&] { return reports_.confirmed().size() + reports_.expired().size() == 2; });
  EXPECT_EQ(reports_.confirmed(), (std::vector<std::string>{"a/r1"}));
  EXPECT_EQ(reports_.expired(), (std::vector<std::string>{"a/r2"}));
  EXPECT_EQ(connector_.activeRequestCount(), 1u);

  // A closed question that shows up again is not delivered again; a new one is.
  desktop_->broadcast(snapshot("a", 4, {"r3", "r1", "r4"}));
  eventually([&] { return reports_.questions().size() == 4; });
  EXPECT_EQ(reports_.questions(), (std::vector<std::string>{"a/r1", "a/r2", "a/r3", "a/r4"}));
}

TEST_F(CodexDesktopIPCConnectorTest, StreamsOfOtherVersionsOrUnfollowedConversationsChangeNothing) {
  startConnected({});
  desktop_->own("a");
  connector_.updateFollowTargets({"a"});
  eventually([&] { return follows("a"); });

  desktop_->broadcast(snapshot("a", 1, {"r1"}, {}, /*version=*/10));
  desktop_->broadcast(snapshot("elsewhere", 1, {"r9"}));
  desktop_->broadcast({{"type", "broadcast"}, {"method", "thread-stream-state-changed"}});  // no version at all
  eventually([&] { return reports_.countOf("Codex Desktop IPC 协议版本不匹配") == 2; });
  // A question event names its conversation itself and is delivered even
  // when that conversation is not followed (yet).
  desktop_->broadcast({{"type", "broadcast"},
                       {"method", "codex/event/request_user_input"},
                       {"params",
                        {{"thread_id", "elsewhere"},
                         {"call_id", "e1"},
                         {"questions", json::array({{{"id", "q1"}, {"question", "继续吗？"}, {"options", {"是", "否"}}}})}}}});
  eventually([&] { return reports_.questions().size() == 1; });
  EXPECT_EQ(reports_.questions(), (std::vector<std::string>{"elsewhere/e1"}));
}

// Question events, which name their conversation themselves, are held only
// up to the bound; those past it are never delivered, and the status row
// says so once.
TEST_F(CodexDesktopIPCConnectorTest, OpenQuestionsPastTheBoundAreLeftToTheDesktop) {
  startConnected({});
  const auto question = [](const std::string& conversation) {
    return json{{"type", "broadcast"},
                {"method", "codex/event/request_user_input"},
                {"params",
                 {{"thread_id", conversation},
                  {"call_id", "e1"},
                  {"questions", json::array({{{"id", "q1"}, {"question", "继续吗？"}, {"options", {"是", "否"}}}})}}}};
  };
  const std::size_t bound = CodexDesktopIPCConnector::kMaxOpenRequests;
  for (std::size_t i = 0; i < bound + 50; ++i) desktop_->broadcast(question("c-" + std::to_string(i)));
  desktop_->broadcast(question("c-0"));  // already held: no second delivery
  // Broadcasts are read in order on the one connection: once this one is
  // reported, every question before it has been handled.
  desktop_->broadcast({{"type", "broadcast"}, {"method", "thread-stream-state-changed"}});
  eventually([&] { return reports_.countOf("Codex Desktop IPC 协议版本不匹配") == 1; });
  EXPECT_EQ(reports_.questions().size(), bound);
  EXPECT_EQ(reports_.questions().back(), "c-" + std::to_string(bound - 1) + "/e1");
  EXPECT_EQ(connector_.activeRequestCount(), bound);
  EXPECT_EQ(reports_.countOf("Codex Desktop 待回答的问题超过 200 个，新的问题请在 Codex 中回答"), 1)
      << "the status row says so once";
}

TEST_F(CodexDesktopIPCConnectorTest, AnOversizedFrameIsSkippedAndReported) {
  desktop_ = std::make_unique<FakeCodexDesktop>(socketPath());
  desktop_->own("a");
  connector_.start(home_.path(), /*maxFrameBytes=*/4096, {"a"}, reports_.callbacks());
  eventually([&] { return desktop_->followingChanges().size() == 1; });
  json big = snapshot("a", 1, {"big"});
  big["params"]["padding"] = std::string(5000, 'x');
  desktop_->broadcast(big);
  desktop_->broadcast(snapshot("a", 2, {"r1"}));
  eventually([&] { return reports_.questions().size() == 1; });
  EXPECT_EQ(reports_.questions(), (std::vector<std::string>{"a/r1"})) << "the connection goes on";
  const auto statuses = reports_.statuses();
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.starts_with("Codex Desktop IPC 丢弃超限帧（"); }),
            1);
}

TEST_F(CodexDesktopIPCConnectorTest, AConnectionResetRefollowsAndAReconnectionClosesWhatIsGone) {
  startConnected({});
  desktop_->own("a");
  desktop_->own("b");
  connector_.updateFollowTargets({"a", "b"});
  eventually([&] { return follows("a") && follows("b"); });
  desktop_->broadcast(snapshot("a", 1, {"r1", "r2"}));
  eventually([&] { return reports_.questions().size() == 2; });

  // The desktop's router restarted: every followed conversation is announced again.
  desktop_->broadcast({{"type", "broadcast"}, {"method", "ipc-connection-reset"}, {"version", 1}});
  eventually([&] { return desktop_->followingChanges().size() == 4; });
  EXPECT_EQ(sorted(desktop_->followingChanges()), (std::vector<std::string>{"+a", "+a", "+b", "+b"}));

  // The connection drops mid-stream; after reconnecting, the first snapshot
  // closes what is no longer open (and delivers nothing twice).
  desktop_->resetConnections();
  eventually([&] { return reports_.countOf(kReconnecting) == 1; });
  EXPECT_EQ(nextDelay(), 1s);
  clock_.advance(1);
  eventually([&] { return desktop_->connectionCount() == 2 && desktop_->followingChanges().size() == 6; });
  desktop_->broadcast(snapshot("a", 7, {"r2"}));
  eventually([&] { return reports_.expired().size() == 1; });
  EXPECT_EQ(reports_.expired(), (std::vector<std::string>{"a/r1"}));
  EXPECT_EQ(reports_.questions().size(), 2u);
}

TEST_F(CodexDesktopIPCConnectorTest, QuestionsOfAConversationThatIsNoLongerFollowedExpire) {
  startConnected({});
  desktop_->own("a");
  desktop_->own("b");
  connector_.updateFollowTargets({"a", "b"});
  eventually([&] { return follows("a") && follows("b"); });
  desktop_->broadcast(snapshot("a", 1, {"r1"}));
  desktop_->broadcast(snapshot("b", 1, {"r2"}));
  eventually([&] { return connector_.activeRequestCount() == 2; });

  connector_.updateFollowTargets({"b"});
  EXPECT_EQ(reports_.expired(), (std::vector<std::string>{"a/r1"}));
  EXPECT_EQ(connector_.activeRequestCount(), 1u);
  eventually([&] { return !follows("a"); });
}

TEST_F(CodexDesktopIPCConnectorTest, StopUnfollowsThenClosesWithinItsDeadline) {
  startConnected({});
  desktop_->own("a");
  connector_.updateFollowTargets({"a"});
  eventually([&] { return follows("a"); });
  // An owner that never answers keeps the follow queue busy for 3 s.
  desktop_->answerDiscovery(false);
  connector_.updateFollowTargets({"a", "silent"});
  eventually([&] { return discoveriesOf("silent") == 1; });

  const auto began = std::chrono::steady_clock::now();
  connector_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "the stop did not wait for the owner's time-out";
  EXPECT_EQ(reports_.statuses().back(), "已断开");
  eventually([&] { return desktop_->closedCount() == 1; });
  EXPECT_FALSE(connector_.isRunning());
  EXPECT_EQ(connector_.submit({"a", "r1", {}}, answerA()).error().code, Code::Disconnected);
}

TEST_F(CodexDesktopIPCConnectorTest, StopUnfollowsBeforeClosing) {
  startConnected({});
  desktop_->own("a");
  connector_.updateFollowTargets({"a"});
  eventually([&] { return follows("a"); });
  connector_.stop();
  eventually([&] { return desktop_->closedCount() == 1; });
  EXPECT_EQ(desktop_->followingChanges(), (std::vector<std::string>{"+a", "-a"}));
  EXPECT_EQ(reports_.statuses().back(), "已断开");
}

TEST_F(CodexDesktopIPCConnectorTest, ASecondStartChangesNothingAndStopStartNeverLeavesTwoLoops) {
  startConnected({"a"});
  Reports other;
  connector_.start(home_.path(), CodexDesktopIPCCodec::kMaxFrameBytes, {"b"}, other.callbacks());
  EXPECT_EQ(connector_.followTargets(), (std::vector<std::string>{"a"}));

  // A loop may connect before the stop that follows its start comes; only
  // the last start's reports count from here.
  Reports& last = laterReports_;
  for (int round = 0; round < 20; ++round) {
    connector_.stop();
    connector_.start(home_.path(), CodexDesktopIPCCodec::kMaxFrameBytes, {"a"},
                     round == 19 ? last.callbacks() : reports_.callbacks());
  }
  // One loop is left: one open connection, and after the desktop drops it
  // exactly one reconnection.
  const auto open = [&] { return desktop_->connectionCount() - desktop_->closedCount(); };
  eventually([&] { return last.countOf(kConnected) == 1 && open() == 1; });
  const std::size_t before = desktop_->connectionCount();
  desktop_->resetConnections();
  eventually([&] { return last.countOf(kReconnecting) == 1; });
  EXPECT_EQ(nextDelay(), 1s);
  clock_.advance(1);
  eventually([&] { return last.countOf(kConnected) == 2 && open() == 1; });
  EXPECT_EQ(desktop_->connectionCount(), before + 1);
  EXPECT_EQ(reports_.countOf(kReconnecting), 0u) << "a stopped loop never reconnects";
  EXPECT_TRUE(other.statuses().empty()) << "the ignored start's callbacks are never used";
}

}  // namespace
}  // namespace velmoran::desktop_bridge
