// The application as the user starts it: the built executable without
// arguments, headless (offscreen), HOME in a temporary folder; the real hook
// helper as the agents run it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

#include <QtCore/QRect>
#include <QtGui/QImage>

#include "app/app_process.h"
#include "app/approval_requests.h"
#include "app/at_spi_client.h"
#include "app/x_fake_input.h"
#include "app/x_window_stack.h"
#include "intake/codex_permission_response.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kHang = 30s;  // only a guard against a hung test
// How long a user looks at a request before pressing its shortcut: past the
// half second the application asks for, counted from the frame that drew
// it, which comes late on a loaded run.
constexpr auto kLook = 1500ms;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

using app_process::AppProcess;
using app_process::queryLedger;
using app_process::waitUntil;

long ledgerCount(const AppPaths& paths, const char* table) {
  auto count = queryLedger(paths.ledgerPath(), std::string("SELECT count(*) FROM ") + table);
  return count ? std::stol(*count) : -1;
}

// A Codex hook event of session "s-<project>" working in /home/me/<project>,
// in turn "t1" unless it names another.
std::string codex(const std::string& project, json event) {
  event["session_id"] = "s-" + project;
  if (!event.contains("turn_id")) event["turn_id"] = "t1";
  event["cwd"] = "/home/me/" + project;
  return event.dump();
}

std::string codexHook(const std::string& sessionID, const std::string& hook) {
  return json{{"session_id", sessionID}, {"turn_id", "t1"}, {"hook_event_name", hook}, {"cwd", "/home/me/proj"}}
      .dump();
}

using approval_requests::permissionRequest;

// The hook helper as the tool runs it: `mode` names the tool.
child_process::ChildResult runHelper(const std::string& home, const std::string& input,
                                     const std::string& mode = "--codex-hook") {
  return child_process::run(home, {{mode}, input, child_process::StdoutMode::pipe, {}});
}

std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set"; }
  // A socket file alone may be left by a killed instance: only a
  // connection shows a live one.
  bool listening() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", paths_.socketPath().c_str());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  testing::TempHome home_;
  AppPaths paths_ = home_.paths();
};

TEST_F(ApplicationTest, HeadlessApplicationServesHelpersAndEndsCleanlyOnSigterm) {
  AppProcess app(home_.path());
  ASSERT_TRUE(waitUntil([&] { return listening(); }));
  EXPECT_EQ(modeOf(paths_.socketPath()) & 0777, 0600u);
  EXPECT_EQ(modeOf(paths_.runDirectory()) & 07777, 0700u);
  EXPECT_EQ(modeOf(paths_.stateDirectory()) & 07777, 0700u);
  EXPECT_EQ(modeOf(paths_.ledgerPath()) & 07777, 0600u);
  EXPECT_EQ(modeOf(paths_.userDefaultsPath()) & 07777, 0600u);

  EXPECT_EQ(runHelper(home_.path(), codexHook("s-1", "SessionStart")).exitStatus, 0);
  EXPECT_EQ(runHelper(home_.path(), codexHook("s-1", "Stop")).out, "{\"continue\":true}\n");
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "task_events") == 2; }));
  EXPECT_EQ(queryLedger(paths_.ledgerPath(), "SELECT state FROM sessions WHERE id = 's-1'"), "completed");

  // A second start leaves and the first keeps serving. The wait only guards
  // against a hang: a stopwatch here fails on a busy machine.
  {
    AppProcess second(home_.path());
    EXPECT_EQ(second.waitExit(5000ms), 0);
  }
  EXPECT_TRUE(app.running());
  EXPECT_EQ(runHelper(home_.path(), codexHook("s-2", "SessionStart")).exitStatus, 0);
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "task_events") == 3; }));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(2000ms), 0) << "exit 0 within 2 s";
  EXPECT_EQ(modeOf(paths_.socketPath()), 0u) << "socket removed";
  std::ifstream snapshot(paths_.snapshotPath());
  std::stringstream text;
  text << snapshot.rdbuf();
  const json sessions = json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(sessions.is_array()) << text.str();
  EXPECT_EQ(sessions.size(), 2u);
}

// Started over ssh, with no display of either kind, the application says in
// one line what it needs and that the hook modes need none, and exits 1
// instead of aborting in Qt.
TEST_F(ApplicationTest, WithoutADesktopTheApplicationSaysSoInOneLineAndExitsOne) {
  AppProcess app(home_.path(), {{"QT_QPA_PLATFORM", ""}});
  EXPECT_EQ(app.waitExit(kHang), 1) << app.log();
  std::ifstream in(home_.path() + "/application.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << app.log();
  EXPECT_NE(lines[0].find("needs a desktop session"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("hook modes"), std::string::npos) << lines[0];
  EXPECT_FALSE(listening()) << "no instance came up";
}

// The application is killed in the middle of a burst: the ledger stays
// whole, nothing committed is lost, every helper answers its agent (those
// that found no application log it) and none hangs.
TEST_F(ApplicationTest, KillNineDuringABurstLosesOnlyUncommittedEvents) {
  constexpr int kHelpers = 50;
  constexpr int kEventsEach = 40;
  auto app = std::make_unique<AppProcess>(home_.path());
  ASSERT_TRUE(waitUntil([&] { return listening(); }));

  std::atomic<int> unanswered{0};
  std::vector<std::future<void>> helpers;
  for (int h = 0; h < kHelpers; ++h) {
    helpers.push_back(std::async(std::launch::async, [&, h] {
      for (int i = 0; i < kEventsEach; ++i) {
        const auto result =
            runHelper(home_.path(), codexHook("k-" + std::to_string(h) + "-" + std::to_string(i), "Stop"));
        if (result.exitStatus != 0 || result.out != "{\"continue\":true}\n") ++unanswered;
      }
    }));
  }
  constexpr long kTotal = kHelpers * kEventsEach;
  // Fifty test threads forking helpers from this large process set the
  // pace on a loaded machine, not the application: the guard is generous.
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "task_events") >= kTotal / 4; }, kHang * 4));
  const long committedBeforeKill = ledgerCount(paths_, "task_events");
  app->signal(SIGKILL);
  EXPECT_EQ(app->waitExit(5000ms), -1);
  for (auto& helper : helpers) ASSERT_EQ(helper.wait_for(kHang * 4), std::future_status::ready) << "a helper hung";
  EXPECT_EQ(unanswered.load(), 0) << "every helper answered its agent";

  app = std::make_unique<AppProcess>(home_.path());
  ASSERT_TRUE(waitUntil([&] { return listening(); }));
  EXPECT_EQ(queryLedger(paths_.ledgerPath(), "PRAGMA integrity_check"), "ok");
  const long stored = ledgerCount(paths_, "task_events");
  EXPECT_GE(stored, committedBeforeKill);
  const long failed = static_cast<long>(lineCount(paths_.helperFailureLogPath()));
  const long lost = kTotal - stored - failed;
  EXPECT_GE(lost, 0);
  // Received events wait for the ledger's next transaction (at most 256
  // events): that burst is what a kill can take.
  EXPECT_LE(lost, 256);
  std::printf("kill -9: %ld of %ld events stored, %ld helpers logged no application, %ld received but lost\n", stored,
              kTotal, failed, lost);
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(2000ms), 0);
}

}  // namespace
}  // namespace velmoran

namespace velmoran {
namespace {

using x_window_stack::captureWindow;

// The font files a process has mapped, by file name: those its text is
// drawn with (FreeType maps each face it opens).
std::set<std::string> fontFilesOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (const char* suffix : {".ttf", ".ttc", ".otf", ".pfb"}) {
      if (name.ends_with(suffix)) files.insert(name);
    }
  }
  return files;
}

// Pixels of text-like brightness (white and light grey on the dark island) in `area`.
int brightPixels(const QImage& picture, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor pixel = picture.pixelColor(x, y);
      if (pixel.alpha() > 200 && pixel.lightness() > 180) ++count;
    }
  }
  return count;
}

// A plain window of one colour over the whole screen, standing in for the
// user's own window under the island: it holds the keyboard.
class UserWindow {
 public:
  UserWindow(const std::string& display, std::uint32_t colour) : connection_(::xcb_connect(display.c_str(), nullptr)) {
    if (::xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = ::xcb_setup_roots_iterator(::xcb_get_setup(connection_)).data;
    id_ = ::xcb_generate_id(connection_);
    const std::uint32_t background = colour;
    ::xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, screen->width_in_pixels,
                        screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                        XCB_CW_BACK_PIXEL, &background);
    const std::string name = "velmoran-test-user-window";
    ::xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(name.size()), name.data());
    ::xcb_map_window(connection_, id_);
    ::xcb_flush(connection_);
  }
  ~UserWindow() { ::xcb_disconnect(connection_); }
  UserWindow(const UserWindow&) = delete;
  UserWindow& operator=(const UserWindow&) = delete;

  std::string id() const { return std::to_string(id_); }

 private:
  xcb_connection_t* connection_;
  xcb_window_t id_ = 0;
};

// The application on a private 1920x1080 X display, without a window
// manager and under openbox.
class IslandOnDisplayTest : public ApplicationTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    desktop_ = std::make_unique<desktop_session::PrivateDesktop>(desktop_session::PrivateDesktop::Options{
        .bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24",
        .windowManager = GetParam()});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error;
    environment_ = desktop_->environment();
  }

  // The application on the display, with the desktop's session bus, past
  // its first-run guide: the user's own window keeps the keyboard.
  std::unique_ptr<AppProcess> startApplication() {
    if (::access(paths_.userDefaultsPath().c_str(), F_OK) != 0) {
      home_.writeFile(".config/Velmoran/Velmoran.conf", "[General]\nvelmoran.welcome.completed.v1=true\n");
    }
    return std::make_unique<AppProcess>(home_.path(), std::map<std::string, std::string>{
                                                          {"DISPLAY", desktop_->display},
                                                          {"DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress},
                                                          {"QT_QPA_PLATFORM", "xcb"}});
  }

  // The window showing with exactly this title; empty when none shows.
  std::string visibleWindow(const char* title) {
    const std::string found = desktop_session::outputOf(
        {"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"}, environment_);
    return found.substr(0, found.find('\n'));
  }

  std::string geometryOf(const std::string& window) {
    return desktop_session::outputOf({"xdotool", "getwindowgeometry", window}, environment_);
  }

  // Rests the pointer on the pill and waits for the task panel, at least
  // `minimumHeight` tall, to take its place; the panel's window.
  std::string expandByHovering(int minimumHeight) {
    desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
    std::string expanded;
    EXPECT_TRUE(waitUntil([&] { return !(expanded = visibleWindow("Velmoran-island-expanded")).empty(); }));
    EXPECT_TRUE(waitUntil([&] { return visibleWindow("Velmoran-island-compact").empty(); }));
    std::string frame;
    EXPECT_TRUE(waitUntil([&] {
      frame = geometryOf(expanded);
      const auto at = frame.find("Geometry: 680x");
      return at != std::string::npos && std::stoi(frame.substr(at + 14)) >= minimumHeight;
    })) << frame;
    EXPECT_NE(frame.find("Position: 620,0"), std::string::npos) << frame;
    return expanded;
  }

  const char* windowManagerName() const { return GetParam() ? "openbox" : "none"; }

  // The application with the approval shortcuts on, listening, the pointer
  // away from the island.
  std::unique_ptr<AppProcess> startWithShortcuts() {
    EXPECT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath()));
    auto app = startApplication();
    EXPECT_TRUE(waitUntil([&] { return listening(); })) << app->log();
    desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
    return app;
  }
  // Codex in session s-<project> asks to run `make <project>`; the helper
  // waits for the decision.
  std::future<child_process::ChildResult> holdPermission(const std::string& project) {
    return std::async(std::launch::async, [home = home_.path(),
                                           input = codex(project, {{"hook_event_name", "PermissionRequest"},
                                                                   {"tool_name", "Bash"},
                                                                   {"tool_input", {{"command", "make " + project}}}})] {
      return runHelper(home, input);
    });
  }
  // holdPermission, returned once the application has stored the request.
  std::future<child_process::ChildResult> holdStoredPermission(const std::string& project, AppProcess& app) {
    const auto requests = [&] { return ledgerCount(paths_, "interaction_requests"); };
    const long before = requests();
    auto held = holdPermission(project);
    EXPECT_TRUE(waitUntil([&] { return requests() == before + 1; })) << app.log();
    return held;
  }
  bool collapsed() {
    return waitUntil([&] { return visibleWindow("Velmoran-island-expanded").empty(); }, kHang);
  }
  // The sessions of `projects` move on, so none waits in the next
  // application's ledger (this one has written that before it ends); then
  // the application ends.
  void moveOnAndEnd(AppProcess& app, std::initializer_list<std::string> projects) {
    for (const std::string& project : projects) {
      EXPECT_EQ(runHelper(home_.path(), codex(project, {{"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t2"}}))
                    .exitStatus,
                0);
    }
    EXPECT_TRUE(waitUntil([&] {
      return queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM sessions WHERE state LIKE 'waiting%'") == "0";
    })) << app.log();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(5000ms), 0);
  }
  // A request's reminder expands the island; the pointer away, it collapses after its grace.
  bool expandedThenCollapsed() {
    return waitUntil([&] { return !visibleWindow("Velmoran-island-expanded").empty(); }) && collapsed();
  }

  std::unique_ptr<desktop_session::PrivateDesktop> desktop_;
  std::map<std::string, std::string> environment_;
};

// The pill sits at the top centre, out of task bars and on every workspace;
// a resting pointer expands it into the task panel with both sessions the
// real helper sent, drawn whole (the screenshot is kept with the build);
// a pointer gone for longer than the grace collapses it again.
TEST_P(IslandOnDisplayTest, PanelsSitAtTheTopCentreAndFollowThePointer) {
  auto app = startApplication();
  std::string compact;
  ASSERT_TRUE(waitUntil([&] { return !(compact = visibleWindow("Velmoran-island-compact")).empty(); }))
      << app->log()
      << "; windows: " << desktop_session::outputOf({"xdotool", "search", "--name", "Velmoran"}, environment_);
  const std::string geometry = geometryOf(compact);
  EXPECT_NE(geometry.find("Position: 820,0"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 280x36"), std::string::npos) << geometry;
  const std::string hints =
      desktop_session::outputOf({"xprop", "-id", compact, "_NET_WM_STATE", "_NET_WM_DESKTOP"}, environment_);
  EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << hints;
  EXPECT_NE(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;
  EXPECT_NE(hints.find("4294967295"), std::string::npos) << hints;

  // Two working sessions arrive through the real helper.
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  for (const char* sessionID : {"s-one", "s-two"}) {
    EXPECT_EQ(runHelper(home_.path(), codexHook(sessionID, "UserPromptSubmit")).exitStatus, 0);
  }
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 2; })) << app->log();

  // Tall enough for both cards under the top bar.
  const std::string expanded = expandByHovering(200);
  // The top bar's title and count, and each card's texts, light on the
  // dark island: in the top bar, the upper and the lower half of the cards,
  // once the panel has drawn them.
  const auto textIn = [](const QImage& picture) {
    const int cardsTop = 60;
    const int cardsMiddle = cardsTop + (picture.height() - cardsTop) / 2;
    return std::array{brightPixels(picture, QRect(0, 0, picture.width(), cardsTop)),
                      brightPixels(picture, QRect(0, cardsTop, picture.width(), cardsMiddle - cardsTop)),
                      brightPixels(picture, QRect(0, cardsMiddle, picture.width(), picture.height() - cardsMiddle))};
  };
  // The panel's height follows its content, and a notice (here: no Codex
  // on this PATH) comes and goes by itself, so the frame is read with the
  // picture and both must agree.
  QImage picture;
  std::string frame;
  std::array<int, 3> text{};
  const auto frameFits = [&] {
    return frame.find("Geometry: " + std::to_string(picture.width()) + "x" + std::to_string(picture.height())) !=
           std::string::npos;
  };
  EXPECT_TRUE(waitUntil([&] {
    picture = captureWindow(desktop_->display, expanded);
    frame = geometryOf(expanded);
    text = textIn(picture);
    return std::ranges::all_of(text, [](int pixels) { return pixels > 50; }) && frameFits();
  })) << "light pixels: top bar " << text[0] << ", upper cards " << text[1] << ", lower cards " << text[2];
  ASSERT_FALSE(picture.isNull());
  EXPECT_TRUE(frameFits()) << frame;
  const std::filesystem::path saved =
      std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / (std::string("island-expanded-") + windowManagerName() + ".png");
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(saved.string())));
  std::printf("screenshot (%s): %s, %dx%d\n", windowManagerName(), saved.c_str(), picture.width(), picture.height());
  // Latin and Chinese in one typeface: no other face was opened for either.
  const std::set<std::string> fonts = fontFilesOf(app->pid());
  EXPECT_FALSE(fonts.empty());
  for (const std::string& font : fonts) EXPECT_TRUE(font.starts_with("NotoSansCJK")) << font;

  // The pointer leaves: after the grace the pill is back.
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return !visibleWindow("Velmoran-island-compact").empty(); }));
  EXPECT_TRUE(waitUntil([&] { return visibleWindow("Velmoran-island-expanded").empty(); }));

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

// A held Codex permission request, answered the way the user answers it: a
// click on "允许一次" in its card and one on the submit button, both found
// where the accessibility tree says they show. The helper prints the allow
// reply to its agent, and the user's own window keeps the keyboard.
TEST_P(IslandOnDisplayTest, AHeldPermissionRequestIsAllowedByClicksOnItsCard) {
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  UserWindow own(desktop_->display, 0x336699);
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); }));
  ASSERT_TRUE(waitUntil([&] { return !visibleWindow("Velmoran-island-compact").empty(); }));
  // The user's own window holds the keyboard (the first-run guide is done).
  desktop_session::outputOf({"xdotool", "windowfocus", "--sync", own.id()}, environment_);
  const auto keyboardWindow = [&] {
    const std::string focus = desktop_session::outputOf({"xdotool", "getwindowfocus", "-f"}, environment_);
    return focus.substr(0, focus.find('\n'));
  };
  ASSERT_EQ(keyboardWindow(), own.id());

  auto held =
      std::async(std::launch::async, [&] { return runHelper(home_.path(), permissionRequest("rm -rf build")); });
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "interaction_requests") == 1; }));
  expandByHovering(150);

  const auto click = [&](const QString& role, const QString& name) {
    std::optional<QRect> box;
    EXPECT_TRUE(waitUntil([&] {
      return (box = accessibility.find(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"), role,
                                       name))
          .has_value();
    })) << name.toStdString() << " never showed";
    if (!box) return;
    const QPoint centre = box->center();
    desktop_session::outputOf(
        {"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"}, environment_);
  };
  click(QStringLiteral("push button"), QStringLiteral("允许一次"));
  EXPECT_EQ(held.wait_for(1s), std::future_status::timeout) << "choosing alone answers nothing";
  EXPECT_EQ(keyboardWindow(), own.id()) << "a click on the card took the keyboard";
  click(QStringLiteral("push button"), QStringLiteral("提交交互"));
  ASSERT_EQ(held.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(keyboardWindow(), own.id()) << "a click on the card took the keyboard";
  const auto answered = held.get();
  EXPECT_EQ(answered.exitStatus, 0);
  EXPECT_EQ(answered.out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n");
  EXPECT_EQ(ledgerCount(paths_, "interaction_attempts"), 1);

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

// Codex, WorkBuddy and Antigravity each work in a session, in this order,
// the application starts again, and the oldest session, Codex's, asks to run
// a command while the pointer is away.
// Once the island has collapsed again the pill names that request, not the
// newer work; one Ctrl+Alt+Y answers it, whichever card was selected, and
// the pill goes back to the newest work. One Ctrl+Alt+N then denies the
// session's next request.
TEST_P(IslandOnDisplayTest, GlobalShortcutsAnswerTheRequestThePillNames) {
  ASSERT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath()));
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();

  const std::pair<const char*, json> kWork[] = {
      {"--codex-hook", json::parse(codexHook("s-1", "SessionStart"))},
      {"--codex-hook", json::parse(codexHook("s-1", "UserPromptSubmit"))},
      {"--workbuddy-hook", {{"session_id", "wb-1"}, {"hook_event_name", "SessionStart"}, {"cwd", "/home/me/site"}}},
      {"--workbuddy-hook",
       {{"session_id", "wb-1"}, {"hook_event_name", "UserPromptSubmit"}, {"cwd", "/home/me/site"}}},
      {"--antigravity-hook",
       {{"conversationId", "ag-1"}, {"hookEventName", "SessionStart"}, {"workspacePaths", {"file:///home/me/mobile-app"}}}},
      {"--antigravity-hook",
       {{"conversationId", "ag-1"}, {"hookEventName", "PreInvocation"}, {"invocationNum", 1},
        {"workspacePaths", {"file:///home/me/mobile-app"}}}},
  };
  for (const auto& [mode, hook] : kWork) EXPECT_EQ(runHelper(home_.path(), hook.dump(), mode).exitStatus, 0);

  // What the pill says, as a screen reader reads it; nothing while the
  // island is expanded.
  std::vector<QString> said;
  const auto pillSays = [&](const char* subtitle) {
    return waitUntil([&] {
      said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-compact"),
                                 QStringLiteral("label"));
      return std::ranges::find(said, QString::fromUtf8(subtitle)) != said.end();
    });
  };
  const auto saidText = [&] {
    QStringList all;
    for (const QString& each : said) all << each;
    return all.join(QStringLiteral(" | ")).toStdString();
  };
  ASSERT_TRUE(pillSays("Antigravity · 运行中")) << saidText() << "; " << app->log();
  // The user logs in again while the agents work on: the application starts
  // with the sessions in its ledger, the newest card selected.
  app->signal(SIGTERM);
  ASSERT_EQ(app->waitExit(5000ms), 0);
  app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  ASSERT_TRUE(pillSays("Antigravity · 运行中")) << saidText() << "; " << app->log();

  const auto press = [&](const std::string& keys) {
    desktop_session::Child xdotool({"xdotool", "key", "--clearmodifiers", keys}, environment_);
    return xdotool.wait(10s);
  };
  const auto hold = [&](const std::string& command) {
    return std::async(std::launch::async, [&, input = permissionRequest(command)] {
      return runHelper(home_.path(), input);
    });
  };

  // A request expands the island; the pointer away, it collapses again
  // after its grace.
  const auto collapsedAgain = [&] {
    return waitUntil([&] { return !visibleWindow("Velmoran-island-expanded").empty(); }) &&
           waitUntil([&] { return visibleWindow("Velmoran-island-expanded").empty(); });
  };

  auto held = hold("rm -rf build");
  ASSERT_TRUE(collapsedAgain()) << app->log();
  ASSERT_TRUE(pillSays("Codex · 等待处理")) << saidText();
  std::this_thread::sleep_for(kLook);
  EXPECT_EQ(press("ctrl+alt+y"), 0);
  ASSERT_EQ(held.wait_for(kHang), std::future_status::ready) << "one press answers the request the pill names";
  EXPECT_EQ(held.get().out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n");
  // Answered, the request waits for Codex, not for the user.
  EXPECT_TRUE(pillSays("Antigravity · 运行中")) << saidText();

  held = hold("rm -rf dist");
  ASSERT_TRUE(collapsedAgain()) << app->log();
  ASSERT_TRUE(pillSays("Codex · 等待处理")) << saidText();
  std::this_thread::sleep_for(kLook);
  EXPECT_EQ(press("ctrl+alt+n"), 0);
  ASSERT_EQ(held.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(held.get().out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Deny) + "\n");
  EXPECT_EQ(ledgerCount(paths_, "interaction_attempts"), 2) << "one decision per request";

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

// Two Codex sessions each hold a permission request: the older session's
// card is the selected one, the pill names the newer request. On an island
// tall enough for both cards' choices, expanded, with the older card
// clicked, one Ctrl+Alt+Y allows that card's request; the pill's, on screen
// beside it, still waits.
TEST_P(IslandOnDisplayTest, OnTheExpandedIslandAShortcutAnswersTheCardClickedIn) {
  ASSERT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath(), state::SettingsState::kMaxIslandHeight));
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  // The pointer away from the tall island: the requests' expansions end.
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);

  std::vector<QString> said;
  const auto pillSays = [&](std::initializer_list<const char*> texts) {
    return waitUntil([&] {
      said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-compact"),
                                 QStringLiteral("label"));
      return std::ranges::all_of(
          texts, [&](const char* text) { return std::ranges::find(said, QString::fromUtf8(text)) != said.end(); });
    });
  };
  const auto saidText = [&] {
    QStringList all;
    for (const QString& each : said) all << each;
    return all.join(QStringLiteral(" | ")).toStdString();
  };
  // The first session's card is selected, and stays so as the second comes.
  for (const char* project : {"older", "newer"}) {
    EXPECT_EQ(runHelper(home_.path(), codex(project, {{"hook_event_name", "UserPromptSubmit"}})).exitStatus, 0);
    ASSERT_TRUE(pillSays({(std::string(project) + " · Codex 工作会话").c_str()})) << saidText() << "; " << app->log();
  }
  const auto hold = [&](const char* project) {
    return std::async(std::launch::async, [&, input = codex(project, {{"hook_event_name", "PermissionRequest"},
                                                                       {"tool_name", "Bash"},
                                                                       {"tool_input", {{"command", "rm -rf build"}}}})] {
      return runHelper(home_.path(), input);
    });
  };
  auto older = hold("older");
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "interaction_requests") == 1; })) << app->log();
  auto newer = hold("newer");
  // The pill names the newer request.
  ASSERT_TRUE(pillSays({"newer · Codex 工作会话", "Codex · 等待处理"})) << saidText() << "; " << app->log();

  expandByHovering(150);
  // A click on the older card's project name picks it.
  std::optional<QRect> name;
  ASSERT_TRUE(waitUntil([&] {
    return (name = accessibility.find(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                      QStringLiteral("label"), QStringLiteral("older")))
        .has_value();
  })) << app->log();
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(name->center().x()),
                             std::to_string(name->center().y()), "click", "1"},
                            environment_);
  // The press comes after a round trip to the application, which has read
  // the click by then.
  ASSERT_TRUE(accessibility.find(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                 QStringLiteral("label"), QStringLiteral("older")));
  std::this_thread::sleep_for(kLook);
  desktop_session::Child xdotool({"xdotool", "key", "--clearmodifiers", "ctrl+alt+y"}, environment_);
  EXPECT_EQ(xdotool.wait(10s), 0);
  const auto ready = [](std::future<child_process::ChildResult>& held) {
    return held.wait_for(0s) == std::future_status::ready;
  };
  ASSERT_TRUE(waitUntil([&] { return ready(older) || ready(newer); }, kHang)) << app->log();
  EXPECT_TRUE(ready(older)) << "the clicked card's request is not answered";
  EXPECT_EQ(newer.wait_for(1s), std::future_status::timeout) << "the pill's request, on another card, is answered";
  EXPECT_EQ(ledgerCount(paths_, "interaction_attempts"), 1);

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
  // With the application gone the waiting helper gives its agent no decision.
  ASSERT_EQ(older.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(newer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(older.get().out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n");
  EXPECT_EQ(newer.get().out, "");
}

// Requests arrive as a user meets them, each expanding the island for its
// reminder with its card's choices at the top, and the user presses
// Ctrl+Alt+Y while the island shows it. The press allows the request shown,
// never one out of view on the card the store has selected, nor one handed
// on already; with nothing to answer on screen the island says so over the
// reminder. With a working card selected the same holds.
TEST_P(IslandOnDisplayTest, DuringAReminderAShortcutAnswersTheRequestShown) {
  ASSERT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath()));
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  // The pointer stays away: every expansion collapses after its grace.
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);

  const auto send = [&](const char* project, const char* hook) {
    return runHelper(home_.path(), codex(project, {{"hook_event_name", hook}})).exitStatus;
  };
  // Each request runs another command: the ledger keeps an event once.
  int requested = 0;
  const auto hold = [&](const char* project) {
    const std::string command = "make step-" + std::to_string(++requested);
    return std::async(std::launch::async, [&, input = codex(project, {{"hook_event_name", "PermissionRequest"},
                                                                       {"tool_name", "Bash"},
                                                                       {"tool_input", {{"command", command}}}})] {
      return runHelper(home_.path(), input);
    });
  };
  const auto expandedSays = [&](const char* text) {
    return waitUntil([&] {
      const auto said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                            QStringLiteral("label"));
      return std::ranges::find(said, QString::fromUtf8(text)) != said.end();
    });
  };
  const auto collapsedAgain = [&] {
    return waitUntil([&] { return visibleWindow("Velmoran-island-expanded").empty(); }, kHang);
  };
  // The reminder of a request expands the island on its card's choices
  // (its toast yields to a waiting card's outcome).
  const auto expandedOnChoices = [&] {
    return waitUntil([&] {
      return !visibleWindow("Velmoran-island-expanded").empty() &&
             accessibility.find(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                QStringLiteral("push button"), QStringLiteral("允许一次"));
    });
  };
  const auto saidNow = [&] {
    std::string all;
    for (const auto& part : accessibility.shown(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"))) {
      all += part.role.toStdString() + ":" + part.name.toStdString() + " | ";
    }
    return all;
  };
  // The user reads what shows, then presses.
  const auto press = [&] {
    std::this_thread::sleep_for(kLook);
    desktop_session::Child xdotool({"xdotool", "key", "--clearmodifiers", "ctrl+alt+y"}, environment_);
    return xdotool.wait(10s);
  };
  using Held = std::future<child_process::ChildResult>;
  const auto allowed = [](Held& held) {
    return held.wait_for(kHang) == std::future_status::ready &&
           held.get().out == intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n";
  };
  const auto waits = [](Held& held) { return held.wait_for(1s) == std::future_status::timeout; };
  const auto requests = [&](long count) {
    return waitUntil([&] { return ledgerCount(paths_, "interaction_requests") == count; });
  };

  // alpha works first: its card is the selected one. Another session ends
  // its turn: the reminder expands the island, and a press finds nothing
  // to answer there and says so over the toast.
  EXPECT_EQ(send("alpha", "UserPromptSubmit"), 0);
  EXPECT_EQ(send("beta", "UserPromptSubmit"), 0);
  EXPECT_EQ(send("done", "UserPromptSubmit"), 0);
  // The pointer rests on the island, which stays open for the reminder.
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  EXPECT_EQ(send("done", "Stop"), 0);
  ASSERT_TRUE(expandedSays("Codex 本轮任务已结束")) << app->log();
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(expandedSays("当前没有可以处理的一次性审批")) << app->log();
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  ASSERT_TRUE(collapsedAgain());

  // alpha, the selected card, asks; then beta. beta's card shows at the
  // top with its choices, alpha's below them.
  Held alpha = hold("alpha");
  ASSERT_TRUE(requests(1)) << app->log();
  ASSERT_TRUE(expandedOnChoices()) << app->log() << saidNow();
  ASSERT_TRUE(collapsedAgain());
  Held beta = hold("beta");
  ASSERT_TRUE(requests(2)) << app->log();
  ASSERT_TRUE(expandedOnChoices()) << app->log() << saidNow();
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(beta)) << "the request shown is not the one allowed";
  EXPECT_TRUE(waits(alpha)) << "a request out of view is answered";
  ASSERT_TRUE(collapsedAgain());

  // The user opens the island on the list: beta's answer waits for Codex
  // beside alpha's request, which one press allows.
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  ASSERT_TRUE(expandedOnChoices()) << app->log() << saidNow();
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(alpha)) << "beside a request handed on, the waiting one is not answered";
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  ASSERT_TRUE(collapsedAgain());

  // Codex goes on in both sessions: alpha's card, brought forward by its
  // answer, is the selected one, and works. done asks, then beta.
  for (const char* project : {"alpha", "beta"}) {
    EXPECT_EQ(runHelper(home_.path(), codex(project, {{"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t2"}}))
                  .exitStatus,
              0);
  }
  Held done = hold("done");
  ASSERT_TRUE(requests(3)) << app->log();
  ASSERT_TRUE(expandedOnChoices()) << app->log() << saidNow();
  ASSERT_TRUE(collapsedAgain());
  beta = hold("beta");
  ASSERT_TRUE(requests(4)) << app->log();
  ASSERT_TRUE(expandedOnChoices()) << app->log() << saidNow();
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(beta)) << "with a working card selected, the request shown is not allowed";
  EXPECT_TRUE(waits(done));
  EXPECT_EQ(ledgerCount(paths_, "interaction_attempts"), 3) << "one decision per press";

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(done.get().out, "");
}

// The pill has named ledger-alpha's request for seconds (or alpha works and
// nothing waits), the pointer away, when render-beta's request is stored.
// One Ctrl+Alt+Y 0, 100, 200 or 300 ms later, made with the X server's own
// input (no tool's start-up in between), never allows render-beta: the pill
// still names alpha's request or has named beta's for less than half a
// second. Each round has sessions of its own.
TEST_P(IslandOnDisplayTest, APressRightAfterANewRequestNeverAllowsIt) {
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());

  std::vector<QString> said;
  const auto pillSays = [&](std::initializer_list<std::string> texts) {
    return waitUntil([&] {
      said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-compact"),
                                 QStringLiteral("label"));
      return std::ranges::all_of(texts, [&](const std::string& text) {
        return std::ranges::find(said, QString::fromStdString(text)) != said.end();
      });
    }, kHang);
  };
  const auto saidText = [&] {
    QStringList all;
    for (const QString& each : said) all << each;
    return all.join(QStringLiteral(" | ")).toStdString();
  };
  const auto send = [&](const std::string& project, json event) {
    return runHelper(home_.path(), codex(project, std::move(event))).exitStatus;
  };

  int round = 0;
  for (const bool alphaWaits : {true, false}) {
    for (const int delay : {0, 100, 200, 300}) {
      const std::string n = std::to_string(++round);
      const std::string alpha = "ledger-alpha-" + n;
      const std::string beta = "render-beta-" + n;
      SCOPED_TRACE(beta + (alphaWaits ? ", alpha waiting" : ", nothing waiting") + ", pressed " +
                   std::to_string(delay) + " ms after");
      // An application for each round: a held request keeps its helper
      // until the application ends.
      auto app = startWithShortcuts();
      EXPECT_EQ(send(alpha, {{"hook_event_name", "UserPromptSubmit"}}), 0);
      EXPECT_EQ(send(beta, {{"hook_event_name", "UserPromptSubmit"}}), 0);
      std::optional<std::future<child_process::ChildResult>> alphaHeld;
      if (alphaWaits) {
        alphaHeld = holdStoredPermission(alpha, *app);
        ASSERT_TRUE(expandedThenCollapsed());
        ASSERT_TRUE(pillSays({alpha + " · Codex 工作会话", "Codex · 等待处理"})) << saidText() << app->log();
      } else {
        ASSERT_TRUE(pillSays({beta + " · Codex 工作会话", "Codex · 运行中"})) << saidText() << app->log();
      }
      // Named for a second and a half.
      std::this_thread::sleep_for(1500ms);
      auto betaHeld = holdStoredPermission(beta, *app);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      input.chord({0xFFE3, 0xFFE9, 'y'}).send();
      EXPECT_EQ(betaHeld.wait_for(1s), std::future_status::timeout) << "render-beta was allowed";
      moveOnAndEnd(*app, {alpha, beta});
      ASSERT_EQ(betaHeld.wait_for(kHang), std::future_status::ready);
      EXPECT_EQ(betaHeld.get().out, "") << "render-beta got a decision";
      if (alphaHeld) {
        ASSERT_EQ(alphaHeld->wait_for(kHang), std::future_status::ready);
      }
    }
  }
}

// Ctrl+Alt+Y goes down 0.45 s before render-beta's request is stored and is
// held until 1.2 s after it, well past the keyboard's repeat delay: the key
// went down before the request showed, so it never allows it. With
// ledger-alpha's request named on the pill as the key goes down, the one
// press allows at most that request. Y alone held so, with Ctrl+Alt put
// down 1 s after the request, never allows it either: its repeats are none.
TEST_P(IslandOnDisplayTest, AKeyHeldFromBeforeARequestNeverAllowsIt) {
  const auto send = [&](const std::string& project, json event) {
    return runHelper(home_.path(), codex(project, std::move(event))).exitStatus;
  };
  const auto xdotool = [&](const char* action, const char* keys = "ctrl+alt+y") {
    desktop_session::Child child({"xdotool", action, keys}, environment_);
    return child.wait(10s);
  };
  struct Round {
    const char* name;
    bool alphaWaits;
    bool modifiersLater;  // Y alone goes down; Ctrl+Alt 1 s after the request
  };
  const Round rounds[] = {{"nothing waiting", false, false},
                          {"alpha waiting on the pill", true, false},
                          {"Y alone, Ctrl+Alt a second after the request", false, true}};
  int round = 0;
  for (const auto& [name, alphaWaits, modifiersLater] : rounds) {
    const std::string n = std::to_string(++round);
    const std::string alpha = "ledger-alpha-" + n;
    const std::string beta = "render-beta-" + n;
    SCOPED_TRACE(name);
    // Listening, the application holds the keys: the ledger gave the
    // setting before it let the helpers in.
    auto app = startWithShortcuts();
    const long attempts = ledgerCount(paths_, "interaction_attempts");
    EXPECT_EQ(send(beta, {{"hook_event_name", "UserPromptSubmit"}}), 0);
    std::optional<std::future<child_process::ChildResult>> alphaHeld;
    if (alphaWaits) {
      alphaHeld = holdStoredPermission(alpha, *app);
      ASSERT_TRUE(expandedThenCollapsed());
      std::this_thread::sleep_for(kLook);
    }
    ASSERT_EQ(xdotool("keydown", modifiersLater ? "y" : "ctrl+alt+y"), 0);
    std::this_thread::sleep_for(450ms);
    auto betaHeld = holdStoredPermission(beta, *app);
    if (modifiersLater) {
      std::this_thread::sleep_for(1000ms);
      ASSERT_EQ(xdotool("keydown", "ctrl+alt"), 0);
    }
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(xdotool("keyup"), 0);
    EXPECT_EQ(betaHeld.wait_for(1s), std::future_status::timeout) << "render-beta was allowed";
    EXPECT_LE(ledgerCount(paths_, "interaction_attempts") - attempts, 1) << "one press, one decision at most";
    moveOnAndEnd(*app, {alpha, beta});
    ASSERT_EQ(betaHeld.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(betaHeld.get().out, "") << "render-beta got a decision";
    if (alphaHeld) {
      ASSERT_EQ(alphaHeld->wait_for(kHang), std::future_status::ready);
      const std::string out = alphaHeld->get().out;
      EXPECT_TRUE(out.empty() ||
                  out == intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n")
          << out;
    }
  }
}

// Two, then four older requests wait when a new one comes: its reminder
// expands the island on the new card, whole, and one press 1.5 s later
// allows exactly that request; the older ones still wait.
TEST_P(IslandOnDisplayTest, BesideOlderRequestsAPressAllowsTheNewOneItsReminderShows) {
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  auto app = startWithShortcuts();

  using Held = std::future<child_process::ChildResult>;
  std::vector<std::pair<std::string, Held>> older;
  const auto ask = [&](const std::string& project) { return holdStoredPermission(project, *app); };
  int made = 0;
  for (const std::size_t waiting : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(waiting) + " older requests waiting");
    while (older.size() < waiting) {
      const std::string project = "older-" + std::to_string(++made);
      older.emplace_back(project, ask(project));
      ASSERT_TRUE(expandedThenCollapsed());
    }
    const std::string project = "new-" + std::to_string(waiting);
    Held fresh = ask(project);
    std::this_thread::sleep_for(1500ms);
    input.chord({0xFFE3, 0xFFE9, 'y'}).send();
    ASSERT_EQ(fresh.wait_for(kHang), std::future_status::ready) << "the new request is not answered; " << app->log();
    EXPECT_EQ(fresh.get().out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n");
    for (auto& [name, held] : older) EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << name;
    ASSERT_TRUE(collapsed());
  }
  EXPECT_EQ(ledgerCount(paths_, "interaction_attempts"), 2) << "one decision per press";

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
  for (auto& [name, held] : older) {
    ASSERT_EQ(held.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(held.get().out, "") << name;
  }
}

// A press that answers nothing opens the island on its notice, which stays
// with the island for its whole time, the pointer away; then both go.
TEST_P(IslandOnDisplayTest, APressThatAnswersNothingKeepsTheIslandOpenOnItsNotice) {
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  auto app = startWithShortcuts();
  // The keys are grabbed once the application has read its settings from
  // the ledger, a task queued before any event's: a session the pill names
  // was taken in after them. A user pressing sooner reaches the window
  // they are in.
  EXPECT_EQ(runHelper(home_.path(), codex("notice", {{"hook_event_name", "UserPromptSubmit"}})).exitStatus, 0);
  ASSERT_TRUE(waitUntil([&] {
    const auto said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-compact"),
                                          QStringLiteral("label"));
    return std::ranges::find(said, QStringLiteral("Codex · 运行中")) != said.end();
  }, kHang)) << app->log();

  const auto noticeShows = [&] {
    const auto said = accessibility.names(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                          QStringLiteral("label"));
    return std::ranges::find(said, QStringLiteral("当前没有可以处理的一次性审批")) != said.end();
  };
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  ASSERT_TRUE(waitUntil([&] { return noticeShows(); }, kHang)) << app->log();
  const auto shownAt = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - shownAt < 3s) {
    ASSERT_FALSE(visibleWindow("Velmoran-island-expanded").empty()) << "the island closed on its notice";
    ASSERT_TRUE(noticeShows());
  }
  EXPECT_TRUE(collapsed());

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

// In a Wayland session (a running compositor) with XWayland, and no
// platform chosen by the user, the island runs as an X client: it shows on
// the X display at the top centre, not as a Wayland client.
TEST_F(ApplicationTest, AWaylandSessionWithAnXDisplayRunsTheIslandOnX11) {
  desktop_session::PrivateDesktop desktop(
      {.bus = false, .display = true, .notificationDaemon = false, .screen = "1920x1080x24", .wayland = true});
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  AppProcess app(home_.path(), {{"DISPLAY", desktop.display},
                                {"WAYLAND_DISPLAY", desktop.environment().at("WAYLAND_DISPLAY")},
                                {"XDG_SESSION_TYPE", "wayland"},
                                {"QT_QPA_PLATFORM", ""}});
  std::string compact;
  ASSERT_TRUE(waitUntil([&] {
    if (!app.running()) return true;
    const std::string found = desktop_session::outputOf(
        {"xdotool", "search", "--onlyvisible", "--name", "^Velmoran-island-compact$"}, desktop.environment());
    compact = found.substr(0, found.find('\n'));
    return !compact.empty();
  }));
  ASSERT_FALSE(compact.empty()) << app.log();
  const std::string geometry = desktop_session::outputOf({"xdotool", "getwindowgeometry", compact}, desktop.environment());
  EXPECT_NE(geometry.find("Position: 820,0"), std::string::npos) << geometry;
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(5000ms), 0);
}

// Stands in for a compositing manager: owns the screen's _NET_WM_CM_S0
// selection until it goes.
class CompositorSelection {
 public:
  explicit CompositorSelection(const std::string& display) : connection_(::xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = ::xcb_setup_roots_iterator(::xcb_get_setup(connection_)).data;
    const xcb_window_t owner = ::xcb_generate_id(connection_);
    ::xcb_create_window(connection_, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = ::xcb_intern_atom_reply(
        connection_, ::xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    ::xcb_set_selection_owner(connection_, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // A round trip: the selection is owned once the test goes on.
    std::free(::xcb_get_input_focus_reply(connection_, ::xcb_get_input_focus(connection_), nullptr));
  }
  ~CompositorSelection() { ::xcb_disconnect(connection_); }
  CompositorSelection(const CompositorSelection&) = delete;
  CompositorSelection& operator=(const CompositorSelection&) = delete;

 private:
  xcb_connection_t* connection_;
};

// Without a compositor X shows a translucent window's transparent pixels
// black: the pill's window is cut to its outline, so the user's window shows
// in the corners under its rounded bottom. A compositor that starts lifts
// the cut (it draws the corners itself); one that quits brings it back.
TEST_F(ApplicationTest, WithoutACompositorThePillsCornersShowTheWindowBelow) {
  desktop_session::PrivateDesktop desktop(
      {.bus = false, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  constexpr QRgb kBelow = 0x336699;
  UserWindow below(desktop.display, kBelow);
  desktop_session::outputOf({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^velmoran-test-user-window$"},
                            desktop.environment());
  AppProcess app(home_.path(), {{"DISPLAY", desktop.display}, {"QT_QPA_PLATFORM", "xcb"}});

  // The pill is 280 x 36 at (820, 0); its lowest rows reach the corners.
  const QRect pill(820, 0, 280, 36);
  const std::array corners{QPoint(1, 33), QPoint(278, 33), QPoint(1, 35), QPoint(278, 35)};
  const auto shown = [&](QPoint at) {
    return captureWindow(desktop.display, "", pill).pixelColor(at).rgb() & 0xFFFFFF;
  };
  const auto cornersShowBelow = [&] {
    const QImage picture = captureWindow(desktop.display, "", pill);
    return !picture.isNull() && (picture.pixelColor(140, 17).rgb() & 0xFFFFFF) != kBelow &&
           std::ranges::all_of(corners, [&](QPoint at) { return (picture.pixelColor(at).rgb() & 0xFFFFFF) == kBelow; });
  };
  ASSERT_TRUE(waitUntil(cornersShowBelow)) << "corner " << std::hex << shown(corners[0]) << "; " << app.log();
  {
    CompositorSelection compositor(desktop.display);
    EXPECT_TRUE(waitUntil([&] { return shown(corners[0]) != kBelow; })) << "the cut stays under a compositor";
  }
  EXPECT_TRUE(waitUntil(cornersShowBelow)) << "corner " << std::hex << shown(corners[0]);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(5000ms), 0);
}

// The island as a user sees it through a session's life, kept as
// screenshots beside the build: the pill, the first start with nothing to
// show, one card, cards in mixed states with a reminder below them, a held
// permission and a long list. Each is taken once the panel has drawn text
// where its cards sit; one window manager is enough for the pictures.
class IslandScreenshotsTest : public IslandOnDisplayTest {
 protected:
  // Waits until `window` matches its frame and shows light text, in its
  // upper and lower half unless it is the one-line pill, then saves it as
  // `name`.png.
  void keep(const std::string& name, const std::string& window, bool oneLine = false) {
    QImage picture;
    EXPECT_TRUE(waitUntil([&] {
      picture = captureWindow(desktop_->display, window);
      if (picture.isNull()) return false;
      const int half = picture.height() / 2;
      const std::string frame = geometryOf(window);
      return frame.find("Geometry: " + std::to_string(picture.width()) + "x" + std::to_string(picture.height())) !=
                 std::string::npos &&
             brightPixels(picture, QRect(0, 0, picture.width(), oneLine ? picture.height() : half)) > 20 &&
             (oneLine || brightPixels(picture, QRect(0, half, picture.width(), picture.height() - half)) > 20);
    })) << name;
    ASSERT_FALSE(picture.isNull()) << name;
    const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / ("island-" + name + ".png");
    std::filesystem::create_directories(saved.parent_path());
    EXPECT_TRUE(picture.save(QString::fromStdString(saved.string())));
    std::printf("screenshot: %s, %dx%d\n", saved.c_str(), picture.width(), picture.height());
  }

  // The pointer leaves; after the grace the pill is back.
  void collapse() {
    desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow("Velmoran-island-compact").empty(); }));
    EXPECT_TRUE(waitUntil([&] { return visibleWindow("Velmoran-island-expanded").empty(); }));
  }

  void send(const json& hook) { EXPECT_EQ(runHelper(home_.path(), hook.dump()).exitStatus, 0); }

  static json hookOf(const std::string& sessionID, const std::string& name, const std::string& cwd) {
    json hook = json::parse(codexHook(sessionID, name));
    hook["cwd"] = cwd;
    return hook;
  }
};

TEST_P(IslandScreenshotsTest, TheIslandsStatesAreKeptAsScreenshots) {
  auto app = startApplication();
  std::string compact;
  ASSERT_TRUE(waitUntil([&] { return !(compact = visibleWindow("Velmoran-island-compact")).empty(); })) << app->log();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  keep("pill", compact, true);

  keep("empty", expandByHovering(100));
  collapse();

  // One card; the start-up notice (this home has no Codex command to list
  // its sessions) stands below it while it is up.
  send(hookOf("s-one", "UserPromptSubmit", "/home/me/infra"));
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 1; })) << app->log();
  keep("one-card", expandByHovering(120));
  collapse();

  json tool = hookOf("s-tool", "PreToolUse", "/home/me/webapp");
  tool["tool_name"] = "Bash";
  tool["tool_use_id"] = "u-1";
  tool["tool_input"] = {{"command", "npm test"}};
  send(tool);
  send(hookOf("s-done", "UserPromptSubmit", "/home/me/docs"));
  send(hookOf("s-done", "Stop", "/home/me/docs"));
  send(hookOf("s-failed", "UserPromptSubmit", "/home/me/pipeline"));
  json failure = hookOf("s-failed", "StopFailure", "/home/me/pipeline");
  failure["error"] = "rate_limited";
  send(failure);
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 4; })) << app->log();
  keep("mixed", expandByHovering(300));
  collapse();

  auto held = std::async(std::launch::async,
                         [&] { return runHelper(home_.path(), permissionRequest("rm -rf build")); });
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "interaction_requests") == 1; })) << app->log();
  keep("permission", expandByHovering(300));
  collapse();

  for (int i = 0; i < 12; ++i) {
    send(hookOf("s-many-" + std::to_string(i), "UserPromptSubmit", "/home/me/service-" + std::to_string(i)));
  }
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 17; })) << app->log();
  keep("many", expandByHovering(350));

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
  // The held request ends with the application: no decision reaches Codex.
  EXPECT_EQ(held.get().exitStatus, 0);
}

// The settings window of the running application, driven as an assistive
// tool drives it: pages chosen by clicks where the accessibility tree shows
// them, buttons and the save dialog worked through their accessible actions.
class SettingsOnDisplayTest : public IslandOnDisplayTest {
 protected:
  static constexpr const char* kSettingsTitle = "Velmoran设置";

  // Opens the settings window from the expanded island's top bar.
  void openSettings(app_test_support::AtSpiClient& accessibility) {
    expandByHovering(100);
    EXPECT_TRUE(waitUntil([&] {
      return accessibility.press(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                                 QStringLiteral("push button"), QStringLiteral("打开设置"));
    })) << "the island's settings button never showed";
  }

  // A click on the sidebar's row for `page`, once the window shows where the
  // accessibility tree says (the window manager has placed it); `button`
  // on that page then shows.
  void choosePage(app_test_support::AtSpiClient& accessibility, const QString& page, const QString& button) {
    const auto shows = [&](const QString& role, const QString& name) {
      return accessibility.find(QStringLiteral("Velmoran"), QString::fromUtf8(kSettingsTitle), role, name);
    };
    std::optional<QRect> row;
    ASSERT_TRUE(waitUntil([&] {
      row = shows(QStringLiteral("list item"), page);
      const auto windows = x_window_stack::shownWindows(desktop_->display);
      const auto settings = x_window_stack::stackIndex(windows, QString::fromUtf8(kSettingsTitle));
      return row && settings && windows[*settings].client.contains(*row);
    })) << page.toStdString() << " never showed";
    const QPoint centre = row->center();
    desktop_session::outputOf(
        {"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"}, environment_);
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("push button"), button).has_value(); }))
        << button.toStdString() << " never showed";
  }

  bool press(app_test_support::AtSpiClient& accessibility, const char* window, const char* role, const char* name) {
    return waitUntil([&] {
      return accessibility.press(QStringLiteral("Velmoran"), QString::fromUtf8(window), QString::fromUtf8(role),
                                 QString::fromUtf8(name));
    });
  }
};

// "导出诊断" on the about page opens the save dialog, in Chinese; the path
// typed there, in the home folder, receives the report: private, without
// the project's name, with the session the helper sent.
TEST_P(SettingsOnDisplayTest, TheAboutPageExportsTheDiagnosticsWhereTheDialogSays) {
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  ASSERT_TRUE(waitUntil([&] { return !visibleWindow("Velmoran-island-compact").empty(); })) << app->log();
  EXPECT_EQ(runHelper(home_.path(), codexHook("s-report", "UserPromptSubmit")).exitStatus, 0);
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 1; })) << app->log();

  openSettings(accessibility);
  choosePage(accessibility, QStringLiteral("关于"), QStringLiteral("导出诊断"));
  ASSERT_TRUE(press(accessibility, kSettingsTitle, "push button", "导出诊断")) << app->log();

  const std::string chosen = home_.path() + "/exported-diagnostics.json";
  ASSERT_TRUE(waitUntil([&] {
    return accessibility.setText(QStringLiteral("Velmoran"), QString(), QStringLiteral("text"),
                                 QStringLiteral("文件名称(N)："), QString::fromStdString(chosen));
  })) << "the save dialog's file name never showed in Chinese; " << app->log();
  ASSERT_TRUE(press(accessibility, "", "push button", "保存(S)"));

  ASSERT_TRUE(waitUntil([&] { return modeOf(chosen) != 0; })) << app->log();
  EXPECT_EQ(modeOf(chosen) & 07777, 0600u);
  std::ifstream in(chosen);
  std::stringstream text;
  text << in.rdbuf();
  const json report = json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << text.str();
  EXPECT_EQ(report.value("appVersion", ""), "0.1.0");
  EXPECT_EQ(report.value("sqliteIntegrity", ""), "ok");
  ASSERT_EQ(report["sessions"].size(), 1u) << text.str();
  EXPECT_EQ(report["sessions"][0].value("sessionID", ""), "s-report");
  EXPECT_EQ(text.str().find("proj"), std::string::npos) << "the project's name stays out of the report";
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/" + "Velmoran-Diagnostics.json"));

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

// A card hidden from its menu on the island is listed on the settings
// window's "界面" page; "恢复显示" there brings it back to the island and
// the ledger.
TEST_P(SettingsOnDisplayTest, AHiddenCardIsRestoredFromTheAppearancePage) {
  app_test_support::AtSpiClient accessibility(desktop_->busAddress);
  ASSERT_TRUE(accessibility.error.empty()) << accessibility.error;
  auto app = startApplication();
  ASSERT_TRUE(waitUntil([&] { return listening(); })) << app->log();
  ASSERT_TRUE(waitUntil([&] { return !visibleWindow("Velmoran-island-compact").empty(); })) << app->log();
  json hook = json::parse(codexHook("s-hide", "UserPromptSubmit"));
  hook["cwd"] = "/home/me/hidden-proj";
  EXPECT_EQ(runHelper(home_.path(), hook.dump()).exitStatus, 0);
  ASSERT_TRUE(waitUntil([&] { return ledgerCount(paths_, "sessions") == 1; })) << app->log();
  const auto hiddenInLedger = [&] {
    return queryLedger(paths_.ledgerPath(), "SELECT hidden FROM sessions WHERE id = 's-hide'");
  };
  // The card, by its project's name.
  const auto card = [&] {
    return accessibility.find(QStringLiteral("Velmoran"), QStringLiteral("Velmoran-island-expanded"),
                              QStringLiteral("label"), QStringLiteral("hidden-proj"));
  };
  const auto cardShows = [&] { return card().has_value(); };

  // The card's own menu, opened on it, holds the keyboard while it is
  // open; "隐藏任务" is its first item, chosen once the menu shows.
  expandByHovering(120);
  std::optional<QRect> shown;
  ASSERT_TRUE(waitUntil([&] { return (shown = card()).has_value(); })) << app->log();
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(shown->center().x()),
                             std::to_string(shown->center().y()), "click", "3"},
                            environment_);
  ASSERT_TRUE(waitUntil([&] { return x_window_stack::shownMenu(desktop_->display).has_value(); })) << app->log();
  desktop_session::outputOf({"xdotool", "key", "--delay", "100", "Down", "Return"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return hiddenInLedger() == "1"; }));
  ASSERT_EQ(hiddenInLedger(), "1") << app->log();

  openSettings(accessibility);
  EXPECT_TRUE(waitUntil([&] { return !cardShows(); }));
  choosePage(accessibility, QStringLiteral("界面"), QStringLiteral("恢复显示：hidden-proj"));
  ASSERT_TRUE(press(accessibility, kSettingsTitle, "push button", "恢复显示：hidden-proj")) << app->log();
  EXPECT_TRUE(waitUntil([&] { return hiddenInLedger() == "0"; })) << app->log();
  // The window keeps the island open: the card is back on it.
  EXPECT_TRUE(waitUntil(cardShows)) << app->log();

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(Openbox, SettingsOnDisplayTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Openbox"); });

INSTANTIATE_TEST_SUITE_P(Openbox, IslandScreenshotsTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Openbox"); });

INSTANTIATE_TEST_SUITE_P(WindowManagers, IslandOnDisplayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& manager) {
                           return std::string(manager.param ? "Openbox" : "NoWindowManager");
                         });

}  // namespace
}  // namespace velmoran
