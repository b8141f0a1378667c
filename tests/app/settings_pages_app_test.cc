// The settings pages of the running application on a private X display,
// driven through the accessibility tree as an assistive tool drives them:
// switches pressed, combo boxes opened and picked, sliders set.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <nlohmann/json.hpp>

#include "app/settings_app_fixture.h"
#include "state/companion_preferences.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

const QString kCheckBox = QStringLiteral("check box");
const QString kComboBox = QStringLiteral("combo box");

// How a row's control is changed and read back.
enum class Kind {
  Switch,   // a check box: pressed, then shows `value` ("on" or "off")
  Slider,   // a slider: set to the number `value`
  Option,   // a combo box found by its row's caption: `value` picked from its list
  Segment,  // one button of a segmented choice, named `name`: pressed, then checked
};

// One control of a settings page: where it is, what it becomes, and what
// the preferences record holds for it then (no key: kept elsewhere).
struct ControlRow {
  const char* page;
  Kind kind;
  const char* name;
  const char* value;
  const char* recordKey;
  nlohmann::json stored;
  const char* role = nullptr;  // none: the kind's usual role
};

QString roleOf(const ControlRow& row) {
  if (row.role) return QString::fromUtf8(row.role);
  switch (row.kind) {
    case Kind::Switch: return kCheckBox;
    case Kind::Slider: return QStringLiteral("slider");
    case Kind::Option: return kComboBox;
    case Kind::Segment: return kButton;
  }
  return {};
}

// Every control of the pages "通用", "提醒", "额度与交互" and "界面", each
// moved off its default, in an order that keeps the next one enabled: a
// master switch goes off after the controls it governs. New pages add their
// rows here.
const std::vector<ControlRow>& changedControls() {
  static const std::vector<ControlRow> rows = {
      {"通用", Kind::Option, "界面语言", "English", "language", "English"},
      {"通用", Kind::Switch, "登录时启动Velmoran", "on", nullptr, nullptr},
      {"提醒", Kind::Switch, "使用系统通知服务", "on", "systemNotificationsEnabled", true},
      {"提醒", Kind::Switch, "任务开始时提醒", "on", "notifyOnStart", true},
      {"提醒", Kind::Switch, "任务完成时提醒", "off", "notifyOnComplete", false},
      {"提醒", Kind::Switch, "需要回答或审批时提醒", "off", "notifyOnQuestion", false},
      {"提醒", Kind::Switch, "额度不足时提醒", "on", "notifyOnQuotaLow", true},
      {"提醒", Kind::Option, "低额度阈值", "余 20% 时", "quotaLowThresholdPercent", 20},
      {"提醒", Kind::Switch, "额度重置时提醒", "on", "notifyOnQuotaReset", true},
      {"提醒", Kind::Switch, "启用状态提示音", "on", "soundEnabled", true},
      {"提醒", Kind::Switch, "启用应用内提醒", "off", "reminderEnabled", false},
      {"额度与交互", Kind::Switch, "显示剩余额度", "off", "quotaShowsRemaining", false},
      {"额度与交互", Kind::Switch, "读取 Codex 额度", "off", "quotaEnabled", false},
      {"额度与交互", Kind::Switch, "允许在岛内提交交互（演示）", "off", "islandInteractionEnabled", false},
      {"界面", Kind::Segment, "深色", "on", "theme", "深色", "check box"},
      {"界面", Kind::Slider, "展开延迟", "40", "hoverExpandDelay", 0.4},  // in hundredths of a second
      {"界面", Kind::Switch, "悬停时展开", "off", "hoverExpandEnabled", false},
      {"界面", Kind::Switch, "鼠标移开后收起", "off", "collapseOnPointerExit", false},
      {"界面", Kind::Switch, "空闲时隐藏灵动岛（演示）", "on", "hideIslandWhenIdle", true},
      {"界面", Kind::Option, "灵动岛显示器", "主显示器", "displayRouting", "主显示器"},
      {"界面", Kind::Option, "校准显示器", "外接显示器", "calibratedDisplay", "外接显示器"},
      {"界面", Kind::Slider, "宽度", "900", "islandWidth", 900},
      {"界面", Kind::Slider, "最大高度", "500", "islandHeight", 500},
      {"界面", Kind::Option, "任务卡字号", "大号", "taskFontSize", "大号"},
      {"界面", Kind::Switch, "显示运行来源", "off", "showTaskSource", false},
      {"界面", Kind::Switch, "显示模型名称", "on", "showModel", true},
      {"界面", Kind::Switch, "显示推理强度", "off", "showThinking", false},
      {"界面", Kind::Switch, "显示速度信息（仅预览）", "off", "showSpeed", false},
      {"界面", Kind::Switch, "显示运行时长", "off", "showElapsed", false},
      {"界面", Kind::Slider, "空闲任务卡保留时间", "30", "idleRetentionMinutes", 30},
      {"界面", Kind::Slider, "完成任务卡保留时间", "120", "completedRetentionMinutes", 120},
      {"界面", Kind::Switch, "自动隐藏已完成任务", "off", "autoHideCompleted", false},
      {"界面", Kind::Switch, "显示套餐名称（仅预览）", "off", "showQuotaPlan", false},
      {"界面", Kind::Option, "Codex 打开位置", "最近使用的窗口", "cursorOpenLocation", "最近使用的窗口"},
      {"界面", Kind::Switch, "禁用任务卡跳转", "on", "disableTaskJump", true},
      {"界面", Kind::Switch, "启用全局 Ctrl+Alt+Y / Ctrl+Alt+N", "on", "globalApprovalShortcuts", true},
      {"界面", Kind::Switch, "回车提交回答（仅模拟问题）", "on", "enterSubmitsAnswer", true},
  };
  return rows;
}

class SettingsPagesAppTest : public SettingsAppTest {
 protected:
  app_test_support::AtSpiClient& tree() { return *accessibility_; }

  // What the element shows as its name, for messages that read; "" while
  // it does not show.
  std::string shownText(const QString& window, const QString& role, const QString& name) {
    return tree().shownName(kApplication, window, role, name).value_or(QString()).toStdString();
  }

  // Whether the row's control shows the row's value now.
  bool showsValue(const ControlRow& row) {
    const QString role = roleOf(row);
    const QString name = QString::fromUtf8(row.name);
    const QString value = QString::fromUtf8(row.value);
    switch (row.kind) {
      case Kind::Switch:
        return tree().checked(kApplication, kSettings, role, name) == (value == QStringLiteral("on"));
      case Kind::Slider: return tree().value(kApplication, kSettings, role, name) == value.toDouble();
      case Kind::Option: return tree().shownName(kApplication, kSettings, role, name) == value;
      case Kind::Segment: return tree().checked(kApplication, kSettings, role, name) == true;
    }
    return false;
  }

  // Changes the row's control as a user does; true once it shows the value.
  bool change(const ControlRow& row) {
    const QString role = roleOf(row);
    const QString name = QString::fromUtf8(row.name);
    const QString value = QString::fromUtf8(row.value);
    if (!shows(kSettings, role, name) || !bringIntoView(role, name)) return false;
    bool done = false;
    switch (row.kind) {
      case Kind::Switch:
      case Kind::Segment: done = tree().press(kApplication, kSettings, role, name); break;
      case Kind::Slider: done = tree().setValue(kApplication, kSettings, role, name, value.toDouble()); break;
      case Kind::Option:
        done = tree().choose(kApplication, kSettings, role, name, value, [this](QPoint at) { clickAt(at); });
        break;
    }
    return done && waitUntil([&] { return showsValue(row); });
  }

  // The preferences record as the ledger holds it; null while there is none.
  nlohmann::json preferencesRecord() {
    const auto text = app_process::queryLedger(
        paths_.ledgerPath(), "SELECT value_json FROM settings WHERE key = '" +
                                 std::string(state::CompanionPreferences::kSettingsKey) + "'");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  void quit() {
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->waitExit(5000ms), 0) << app_->log();
  }
};

// The tree's own controls: a combo box opened and picked, a switch toggled
// and read back, the form's scroll bar (a slider to the tree) set to its end,
// which moves the page's last switch up by just as much.
TEST_F(SettingsPagesAppTest, TheTreePicksAnOptionTogglesASwitchAndSetsASlider) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  auto& tree = this->tree();
  const QString language = QStringLiteral("界面语言");
  ASSERT_TRUE(shows(kSettings, kComboBox, language)) << app_->log();
  EXPECT_EQ(tree.shownName(kApplication, kSettings, kComboBox, language), QStringLiteral("跟随系统"));
  ASSERT_TRUE(tree.choose(kApplication, kSettings, kComboBox, language, QStringLiteral("English"),
                          [this](QPoint at) { clickAt(at); }));
  EXPECT_TRUE(waitUntil([&] {
    return tree.shownName(kApplication, kSettings, kComboBox, language) == QStringLiteral("English");
  })) << app_->log();
  EXPECT_FALSE(tree.choose(kApplication, kSettings, kComboBox, language, QStringLiteral("Klingon"),
                           [this](QPoint at) { clickAt(at); }));
  // The list stays open on no choice; the user closes it.
  ASSERT_TRUE(waitUntil([&] { return x_window_stack::shownMenu(desktop_->display).has_value(); }));
  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_);

  // A screen reader toggles a switch without a click: the setting follows
  // all the same, here the desktop's autostart entry.
  const QString launch = QStringLiteral("登录时启动Velmoran");
  const std::string autostart = home_.path() + "/.config/autostart/velmoran.desktop";
  EXPECT_EQ(tree.checked(kApplication, kSettings, kCheckBox, launch), false);
  ASSERT_TRUE(tree.press(kApplication, kSettings, kCheckBox, launch));
  EXPECT_TRUE(waitUntil([&] { return tree.checked(kApplication, kSettings, kCheckBox, launch) == true; }))
      << app_->log();
  EXPECT_TRUE(waitUntil([&] { return ::access(autostart.c_str(), F_OK) == 0; })) << "the switch changed no setting";

  ASSERT_TRUE(openPage(QStringLiteral("AI 工具"))) << app_->log();
  const QString bridge = QStringLiteral("连接 Codex Desktop IPC");
  const QString scrollBar = QStringLiteral("scroll bar");
  ASSERT_TRUE(shows(kSettings, kCheckBox, bridge));
  const QRect before = *find(kSettings, kCheckBox, bridge);
  ASSERT_EQ(tree.value(kApplication, kSettings, scrollBar, {}), 0.0) << "the page opens at its top";
  EXPECT_FALSE(tree.setValue(kApplication, kSettings, scrollBar, {}, 1e6)) << "the scroll bar keeps to its range";
  ASSERT_TRUE(tree.setValue(kApplication, kSettings, scrollBar, {}, 60));
  EXPECT_TRUE(waitUntil([&] {
    const auto now = find(kSettings, kCheckBox, bridge);
    return now && now->top() == before.top() - 60;
  })) << app_->log();

  quit();
}

// Every control of the pages changed through the tree, the application
// quit at once (within the record's save delay of the last change) and
// started again on the same home: each control shows its new value, and
// the preferences record in the ledger holds it.
TEST_F(SettingsPagesAppTest, EveryChangedControlIsKeptAcrossARestart) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  QString page;
  for (const ControlRow& row : changedControls()) {
    SCOPED_TRACE(std::string(row.page) + " / " + row.name);
    if (page != QString::fromUtf8(row.page)) {
      ASSERT_TRUE(openPage(page = QString::fromUtf8(row.page))) << app_->log();
    }
    ASSERT_TRUE(shows(kSettings, roleOf(row), QString::fromUtf8(row.name))) << app_->log();
    EXPECT_FALSE(showsValue(row)) << "the row's value is not the default, so the change shows";
    EXPECT_TRUE(change(row)) << app_->log();
  }
  quit();

  const nlohmann::json record = preferencesRecord();
  ASSERT_TRUE(record.is_object()) << "no preferences record in the ledger";
  for (const ControlRow& row : changedControls()) {
    if (!row.recordKey) continue;
    SCOPED_TRACE(row.recordKey);
    EXPECT_EQ(record.value(row.recordKey, nlohmann::json()), row.stored);
  }

  app_ = startApplication();
  ASSERT_TRUE(openSettings()) << app_->log();
  page.clear();
  for (const ControlRow& row : changedControls()) {
    SCOPED_TRACE(std::string(row.page) + " / " + row.name);
    if (page != QString::fromUtf8(row.page)) {
      ASSERT_TRUE(openPage(page = QString::fromUtf8(row.page))) << app_->log();
    }
    ASSERT_TRUE(shows(kSettings, roleOf(row), QString::fromUtf8(row.name))) << app_->log();
    EXPECT_TRUE(showsValue(row));
  }
  quit();
}

// One control of each kind on the page "界面" at its default, as the
// preferences record holds it then. No page has a stepper.
const std::vector<ControlRow>& wheeledControls() {
  static const std::vector<ControlRow> rows = {
      {"界面", Kind::Segment, "跟随系统", "on", "theme", "跟随系统", "check box"},
      {"界面", Kind::Slider, "展开延迟", "15", "hoverExpandDelay", 0.15},  // in hundredths of a second
      {"界面", Kind::Option, "灵动岛显示器", "自动", "displayRouting", "自动"},
      {"界面", Kind::Option, "布局预设", "标准", "layoutPreset", "标准"},
      {"界面", Kind::Slider, "宽度", "680", "islandWidth", 680},
      {"界面", Kind::Option, "任务卡字号", "标准", "taskFontSize", "标准"},
      {"界面", Kind::Slider, "空闲任务卡保留时间", "15", "idleRetentionMinutes", 15},
  };
  return rows;
}

// Over a control nobody focused, the wheel scrolls the page and changes
// nothing, not even once the record is saved at the quit; a control the
// user clicked takes it.
TEST_F(SettingsPagesAppTest, TheWheelScrollsThePageOverControlsUntilOneIsFocused) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  ASSERT_TRUE(openPage(QStringLiteral("界面"))) << app_->log();
  const auto wheelOver = [&](QPoint at, const char* button) {
    desktop_session::outputOf(
        {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", button}, environment_);
  };
  for (const ControlRow& row : wheeledControls()) {
    SCOPED_TRACE(row.name);
    const QString role = roleOf(row);
    const QString name = QString::fromUtf8(row.name);
    ASSERT_TRUE(shows(kSettings, role, name) && bringIntoView(role, name)) << app_->log();
    ASSERT_TRUE(showsValue(row)) << "the control starts at its default";
    const auto box = find(kSettings, role, name);
    const auto before = tree().value(kApplication, kSettings, kScrollBar, {});
    ASSERT_TRUE(box && before);
    // Up where the page can go up, else down.
    wheelOver(box->center(), *before > 0 ? "4" : "5");
    EXPECT_TRUE(waitUntil([&] { return tree().value(kApplication, kSettings, kScrollBar, {}) != before; }, 10s))
        << "the page did not scroll";
    EXPECT_TRUE(showsValue(row)) << "the wheel changed the control";
  }
  quit();
  const nlohmann::json record = preferencesRecord();
  for (const ControlRow& row : wheeledControls()) {
    SCOPED_TRACE(row.recordKey);
    EXPECT_EQ(record.is_object() ? record.value(row.recordKey, row.stored) : row.stored, row.stored);
  }

  // Clicked, the slider has the focus and the wheel moves it, not the page.
  app_ = startApplication();
  ASSERT_TRUE(openSettings()) << app_->log();
  ASSERT_TRUE(openPage(QStringLiteral("界面"))) << app_->log();
  const QString slider = QStringLiteral("slider");
  const QString delay = QStringLiteral("展开延迟");
  const auto box = focusSlider(delay);
  ASSERT_TRUE(box) << app_->log();
  const auto clicked = tree().value(kApplication, kSettings, slider, delay);
  const auto scrolled = tree().value(kApplication, kSettings, kScrollBar, {});
  ASSERT_TRUE(clicked && scrolled);
  wheelOver(box->center(), *clicked < 80 ? "4" : "5");
  EXPECT_TRUE(waitUntil([&] { return tree().value(kApplication, kSettings, slider, delay) != clicked; }))
      << app_->log();
  EXPECT_EQ(tree().value(kApplication, kSettings, kScrollBar, {}), scrolled);
  quit();
}

// A `codex` on the application's PATH that answers as the app-server does:
// the handshake, then the rate-limit read with 25 % of the five-hour window
// and 60 % of the week used, both resetting in an hour. Every line it is
// sent is kept in ~/codex-requests.jsonl.
std::string scriptedCodex(long resetsAt) {
  std::string script = R"(#!/bin/sh
[ "$1" = app-server ] || exit 2
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$HOME/codex-requests.jsonl"
  case "$line" in
    *'"method":"initialize"'*) echo '{"id":0,"result":{"userAgent":"codex-test"}}' ;;
    *rateLimits*) echo '{"id":1,"result":{"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300,"resetsAt":@},"secondary":{"usedPercent":60,"windowDurationMins":10080,"resetsAt":@}}}}' ;;
  esac
done
)";
  for (auto at = script.find('@'); at != std::string::npos; at = script.find('@')) {
    script.replace(at, 1, std::to_string(resetsAt));
  }
  return script;
}

// "从 Codex 联网刷新额度" asks the user's codex for its rate limits; the
// page's two quota rows and the island's chips then show what it said.
TEST_F(SettingsPagesAppTest, RefreshingTheQuotaAsksCodexAndTheChipsFollow) {
  const long inAnHour =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  home_.writeFile("bin/codex", scriptedCodex(inAnHour), 0700);
  startPastTheGuide({{"PATH", home_.path() + "/bin:/usr/bin:/bin"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  ASSERT_TRUE(openPage(QStringLiteral("额度与交互"))) << app_->log();
  const QString fiveHour = QStringLiteral("Codex 5 小时额度");
  const QString sevenDay = QStringLiteral("Codex 7 天额度");
  EXPECT_EQ(shownText(kSettings, kLabel, fiveHour), "—");

  ASSERT_TRUE(tree().press(kApplication, kSettings, kButton, QStringLiteral("从 Codex 联网刷新额度")));
  EXPECT_TRUE(waitUntil([&] { return shownText(kSettings, kLabel, fiveHour) == "75% 剩余"; }))
      << shownText(kSettings, kLabel, fiveHour) << "\n" << app_->log();
  EXPECT_EQ(shownText(kSettings, kLabel, sevenDay), "40% 剩余");
  const std::string asked = child_process::readFile(home_.path() + "/codex-requests.jsonl");
  EXPECT_NE(asked.find("rateLimits"), std::string::npos) << asked;

  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  EXPECT_TRUE(shows(kIsland, kLabel, QStringLiteral("余 75%"))) << app_->log();
  EXPECT_TRUE(shows(kIsland, kLabel, QStringLiteral("余 40%")));
}

}  // namespace
}  // namespace velmoran
