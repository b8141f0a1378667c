// The approval shortcut as a user meets it on a private 1920 x 1080 X
// display: Codex sessions ask through the real hook helper, the island
// expands on the request, and Ctrl+Alt+Y comes from the X server's own
// input, timed against the frames the island draws (as the server reports
// them) or the moment the request is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/approval_requests.h"
#include "app/settings_app_fixture.h"
#include "app/x_fake_input.h"
#include "app/x_window_stack.h"
#include "intake/codex_permission_response.h"
#include "support/child_process.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using namespace settings_app_fixture;
using app_process::waitUntil;
using nlohmann::json;

constexpr auto kHang = 30s;  // only a guard against a hung test

class IslandShortcutTest : public SettingsAppTest {
 protected:
  using Held = std::future<child_process::ChildResult>;

  // The application with the shortcuts on (and the reminders, unless
  // `reminders` is false), past its guide, the pointer away.
  void startWithShortcuts(bool reminders = true) {
    ASSERT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath(), std::nullopt, reminders));
    startPastTheGuide();
    if (HasFatalFailure()) return;
    desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  }
  // A Codex hook event of session "s-<project>" in /home/me/<project>.
  int send(const std::string& project, json event) {
    event["session_id"] = "s-" + project;
    if (!event.contains("turn_id")) event["turn_id"] = "t1";
    event["cwd"] = "/home/me/" + project;
    return child_process::run(home_.path(), {{"--codex-hook"}, event.dump(), child_process::StdoutMode::pipe, {}})
        .exitStatus;
  }
  // Codex in session s-<project> asks to run `make <project>`, once its
  // request is stored; the helper waits for the decision.
  Held ask(const std::string& project) {
    const long before = requests();
    json event{{"session_id", "s-" + project},
               {"turn_id", "t1"},
               {"cwd", "/home/me/" + project},
               {"hook_event_name", "PermissionRequest"},
               {"tool_name", "Bash"},
               {"tool_input", {{"command", "make " + project}}}};
    Held held = std::async(std::launch::async, [home = home_.path(), input = event.dump()] {
      return child_process::run(home, {{"--codex-hook"}, input, child_process::StdoutMode::pipe, {}});
    });
    EXPECT_TRUE(waitUntil([&] { return requests() == before + 1; })) << app_->log();
    return held;
  }
  long requests() {
    const auto count = app_process::queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM interaction_requests");
    return count ? std::stol(*count) : -1;
  }
  // The task panel's window, once it shows.
  std::optional<std::uint32_t> expandedPanel() {
    std::optional<x_window_stack::Client> panel;
    if (!waitUntil([&] {
          panel = x_window_stack::clientTitled(desktop_->display, kIsland);
          return panel && panel->viewable;
        })) {
      return std::nullopt;
    }
    return panel->id;
  }
  static bool allowed(Held& held) {
    return held.wait_for(kHang) == std::future_status::ready &&
           held.get().out == intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n";
  }
  static bool waits(Held& held) { return held.wait_for(0s) == std::future_status::timeout; }
};

// With the reminders off, ledger-alpha's request waits on the pill when
// render-beta's comes on the selected card: the island expands on the
// task's status. A press 1 s after the new request never allows the older
// one, which the user did not open the island for.
TEST_F(IslandShortcutTest, WithoutRemindersAPressNeverAllowsTheOlderRequest) {
  startWithShortcuts(false);
  if (HasFatalFailure()) return;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  // render-beta works first: its card is the selected one.
  for (const char* project : {"render-beta", "ledger-alpha"}) {
    ASSERT_EQ(send(project, {{"hook_event_name", "UserPromptSubmit"}}), 0);
  }
  Held alpha = ask("ledger-alpha");
  ASSERT_TRUE(waitUntil([&] {
    const auto said = accessibility_->names(kApplication, QStringLiteral("Velmoran-island-compact"), kLabel);
    return std::ranges::find(said, QStringLiteral("ledger-alpha · Codex 工作会话")) != said.end();
  })) << "the pill never named the older request" << app_->log();
  std::this_thread::sleep_for(1s);
  Held beta = ask("render-beta");
  ASSERT_TRUE(expandedPanel().has_value()) << "the new request did not expand the island" << app_->log();
  std::this_thread::sleep_for(1s);
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  EXPECT_TRUE(waits(alpha) && alpha.wait_for(1s) == std::future_status::timeout)
      << "the older request was allowed" << app_->log();
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
  ASSERT_EQ(alpha.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(alpha.get().out, "") << "the older request got a decision";
  ASSERT_EQ(beta.wait_for(kHang), std::future_status::ready);
}

// A request's reminder expands the island on its card. The user presses
// 0.1 s after the island's first frame, too early, and the island says so
// in a notice; 0.8 s later the card has stood where it was, whole, through
// the notice's new layout, and the second press allows the request.
TEST_F(IslandShortcutTest, AnEarlyPressThenOneLaterAllowsTheRequest) {
  startWithShortcuts();
  if (HasFatalFailure()) return;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  // The panel exists, hidden, from the start; what it draws is heard from now on.
  std::optional<x_window_stack::Client> panel;
  ASSERT_TRUE(waitUntil([&] { return (panel = x_window_stack::clientTitled(desktop_->display, kIsland)).has_value(); }));
  x_window_stack::DrawnFrames frames(desktop_->display, panel->id);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(send("render-beta", {{"hook_event_name", "UserPromptSubmit"}}), 0);
  frames.drain();

  Held held = ask("render-beta");
  ASSERT_TRUE(frames.next(kHang)) << "the island never drew the request" << app_->log();
  std::this_thread::sleep_for(100ms);
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(waits(held)) << "the press 0.1 s after the first frame allowed the request";
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  EXPECT_TRUE(allowed(held)) << "the press 0.9 s after the first frame did not allow the request" << app_->log();
}

// The user answers ledger-alpha's request with its own "允许一次" and
// "提交交互", the pointer staying on the island; render-gamma's request
// comes and shows; one press 1 s after the island draws it allows it. The
// click on alpha was for alpha's request only.
TEST_F(IslandShortcutTest, AfterAnsweringACardWithItsButtonsOnePressAllowsTheNextRequest) {
  startWithShortcuts();
  if (HasFatalFailure()) return;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  ASSERT_EQ(send("ledger-alpha", {{"hook_event_name", "UserPromptSubmit"}}), 0);
  Held alpha = ask("ledger-alpha");
  ASSERT_TRUE(expandedPanel().has_value()) << "the request did not expand the island" << app_->log();
  ASSERT_TRUE(click(kIsland, kButton, QStringLiteral("允许一次"))) << app_->log();
  ASSERT_TRUE(click(kIsland, kButton, QStringLiteral("提交交互"))) << app_->log();
  ASSERT_TRUE(allowed(alpha)) << app_->log();

  std::optional<x_window_stack::Client> panel = x_window_stack::clientTitled(desktop_->display, kIsland);
  ASSERT_TRUE(panel && panel->viewable) << "the island closed under the pointer";
  x_window_stack::DrawnFrames frames(desktop_->display, panel->id);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(send("render-gamma", {{"hook_event_name", "UserPromptSubmit"}}), 0);
  frames.drain();
  Held gamma = ask("render-gamma");
  ASSERT_TRUE(frames.next(kHang)) << "the island never drew the request" << app_->log();
  std::this_thread::sleep_for(1s);
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  EXPECT_TRUE(allowed(gamma)) << "one press 1 s after the new request did not allow it" << app_->log();
}

// Alpha's approval allowed and confirmed by its tool's end, beta working,
// the pointer away; a new session starts and a hover opens the island: at
// its top, "Velmoran" and the top bar in view, not on alpha's outcome.
TEST_F(IslandShortcutTest, AfterAnAnsweredRequestTheIslandOpensAtItsTop) {
  startWithShortcuts();
  if (HasFatalFailure()) return;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  ASSERT_EQ(send("ledger-alpha", {{"hook_event_name", "UserPromptSubmit"}}), 0);
  std::optional<x_window_stack::Client> panel;
  ASSERT_TRUE(waitUntil([&] { return (panel = x_window_stack::clientTitled(desktop_->display, kIsland)).has_value(); }));
  x_window_stack::DrawnFrames frames(desktop_->display, panel->id);
  ASSERT_TRUE(frames.ok());
  frames.drain();
  Held alpha = ask("ledger-alpha");
  ASSERT_TRUE(frames.next(kHang)) << "the island never drew the request" << app_->log();
  std::this_thread::sleep_for(1s);
  input.chord({0xFFE3, 0xFFE9, 'y'}).send();
  ASSERT_TRUE(allowed(alpha)) << app_->log();
  ASSERT_EQ(send("ledger-alpha", {{"hook_event_name", "PostToolUse"},
                                  {"tool_name", "Bash"},
                                  {"tool_use_id", "u1"},
                                  {"tool_input", {{"command", "make ledger-alpha"}}}}),
            0);
  ASSERT_TRUE(shows(kIsland, kLabel, QStringLiteral("已确认送达"))) << app_->log();
  for (const json& event : {json{{"hook_event_name", "UserPromptSubmit"}},
                            json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "u1"}}}) {
    ASSERT_EQ(send("render-beta", event), 0);
  }
  ASSERT_TRUE(waitUntil([&] { return !x_window_stack::clientTitled(desktop_->display, kIsland)->viewable; }))
      << "the island never collapsed" << app_->log();

  ASSERT_EQ(send("docs-gamma", {{"hook_event_name", "UserPromptSubmit"}}), 0);
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  ASSERT_TRUE(expandedPanel().has_value()) << "the hover did not open the island" << app_->log();
  // The panel lies at y = 0: a name above it is scrolled out of view.
  std::optional<QRect> name;
  ASSERT_TRUE(waitUntil([&] { return (name = find(kIsland, kLabel, QStringLiteral("Velmoran"))).has_value(); }));
  EXPECT_GE(name->top(), 0) << "the top bar's name lies at y = " << name->top();
}

}  // namespace
}  // namespace velmoran
