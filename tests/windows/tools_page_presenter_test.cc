/*
 * Checks what the Tools page shows by passing plain values to the present functions and comparing
 * the returned models. The table tests need no application state: a row holds one input with its
 * expected words, symbols, tones or button flags, and SCOPED_TRACE names the failing row. The
 * fixture tests at the end change a real AppState through SettingsStore and then hand the store's
 * current values to the same present functions, so they cover the path from a switch to the text
 * on the page.
 */
#include "windows/tools_page_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/helper_failure_summary.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "support/manual_scheduler.h"
#include "windows/settings_store.h"

namespace velmoran::windows {
namespace {

// Symbol names are compared as exact strings. A check is not tied to green: the tables below also
// expect it in cyan, and on a catalog row that has no switch.
constexpr const char* kCheck = "checkmark.circle.fill";
constexpr const char* kAttention = "exclamationmark.circle.fill";
constexpr const char* kCircle = "circle";
constexpr const char* kSpinner = "arrow.triangle.2.circlepath";
using enum StatusTone;

// The ledger's mark is read from the persistence text. A damaged ledger stays orange even when its
// text goes on to report a new ledger and recovered sessions, and so does one held by another
// program whose events wait in memory. A service that is merely not connected, or an empty text,
// still reads as ready.
TEST(ToolsPagePresenterTest, TheLedgerNeedsAttentionWhenReadOnlyOrFailed) {
  const struct {
    const char* persistence;
    const char* word;
    const char* symbol;
    StatusTone tone;
  } cases[] = {
      {"本地数据库只读，无法持久化新事件", "需要处理", "exclamationmark.triangle.fill", Orange},
      {"本地状态服务启动失败：disk I/O error", "需要处理", "exclamationmark.triangle.fill", Orange},
      {"本地数据库已损坏，需要处理：损坏的文件已原样保留为 companion.sqlite.damaged-20260102T030405Z；已新建账本，迁回 "
       "3 个会话、9 个事件",
       "需要处理", "exclamationmark.triangle.fill", Orange},
      {"本地数据库被其他程序占用，写入失败；2 个新事件暂存内存，解除占用后自动写入", "需要处理",
       "exclamationmark.triangle.fill", Orange},
      {"本地 SQLite 已就绪", "已就绪", kCheck, Green},
      {"本地状态服务未连接", "已就绪", kCheck, Green},
      {"", "已就绪", kCheck, Green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persistence);
    // The notice is absent and the receiver text is the same for all rows, so a different mark can
    // only come from the persistence text.
    const LocalServiceModel model = presentLocalService(c.persistence, std::nullopt, "事件接收器已就绪");
    EXPECT_EQ(model.ledger, (StatusMark{c.word, c.symbol, c.tone}));
    // The text passes through unchanged, the empty one included; only the mark is derived from it.
    EXPECT_EQ(model.persistence, c.persistence);
  }
}

// A receiver that was never started is not a failure, so it gets the same quiet tone as a ready
// one. Only the failed bind turns orange.
TEST(ToolsPagePresenterTest, TheReceiverIsOrangeOnlyWhenItFailed) {
  const struct {
    const char* receiver;
    StatusTone tone;
  } cases[] = {
      {"事件接收器绑定失败：Address already in use", Orange},
      {"事件接收器已就绪", Secondary},
      {"事件接收器未启动", Secondary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    const LocalServiceModel model = presentLocalService("本地 SQLite 已就绪", std::nullopt, c.receiver);
    EXPECT_EQ(model.receiver, c.receiver);
    EXPECT_EQ(model.receiverTone, c.tone);
  }
}

TEST(ToolsPagePresenterTest, TheRecentLineSaysOnlyWhatTheLedgerLineDoesNot) {
  // Serves as the ledger's text in all rows and as the notice in the second one, where the two are
  // equal and the recent line must vanish.
  const std::string readOnly = "本地数据库只读，无法持久化新事件";
  const struct {
    // An absent notice and an empty one differ: nullopt gives no line, while an empty string still
    // gives the bare prefix.
    const char* name;
    std::optional<std::string> notice;
    std::optional<std::string> want;
  } cases[] = {
      {"no notice", std::nullopt, std::nullopt},
      {"the ledger's own notice", readOnly, std::nullopt},
      {"a connector's failure", "Codex 连接失败：hooks.json is not valid JSON",
       "最近状态：Codex 连接失败：hooks.json is not valid JSON"},
      {"an empty notice", "", "最近状态："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalServiceModel model = presentLocalService(readOnly, c.notice, "事件接收器已就绪");
    EXPECT_EQ(model.recent, c.want);
    // The note is fixed text, the same whether the recent line is shown or not.
    EXPECT_EQ(model.note, "连接器错误会显示在对应连接器的事件状态中；这里的最近状态不会把连接器错误误报为 SQLite 故障。");
  }
}

// The same flags can read differently per tool. With no hook but sessions received, Codex stays
// unconnected, while WorkBuddy and Antigravity show a cyan check for their synced folder. With
// installed and connecting both set, Codex shows the spinner, but DeepSeek keeps its configured
// mark.
TEST(ToolsPagePresenterTest, EachToolReadsItsConnectionByItsOwnRule) {
  const struct {
    const char* name;
    const char* provider;
    // The buttons follow the first two flags alone: connect is enabled when neither is set,
    // disconnect when installed is set without connecting. While connecting is set both are off,
    // so a second operation can't be started from the page.
    bool installed, connecting, received;
    const char* word;
    const char* symbol;
    StatusTone tone;
    bool connect, disconnect;
  } cases[] = {
      {"codex off", "codex", false, false, false, "未连接", kCircle, Secondary, true, false},
      // Sessions known from elsewhere do not make an unconnected Codex read as connected.
      {"codex off with sessions", "codex", false, false, true, "未连接", kCircle, Secondary, true, false},
      {"codex connecting", "codex", false, true, false, "正在配置", kSpinner, Secondary, false, false},
      {"codex waiting for trust", "codex", true, false, false, "已配置，待信任/事件", kAttention, Orange, false, true},
      {"codex receiving", "codex", true, false, true, "已收到会话事件", kCheck, Green, false, true},
      // A reinstall keeps the installed state's colour.
      {"codex reinstalling", "codex", true, true, true, "正在配置", kSpinner, Green, false, false},
      {"codex reinstalling untrusted", "codex", true, true, false, "正在配置", kSpinner, Orange, false, false},

      {"workbuddy off", "workbuddy", false, false, false, "未连接 Hook（目录自动监听）", kCircle, Secondary, true, false},
      {"workbuddy synced without hook", "workbuddy", false, false, true, "本机目录实时同步中（未装 Hook）", kCheck, Cyan,
       true, false},
      {"workbuddy hook only", "workbuddy", true, false, false, "本地 Hook 已配置", kCheck, Green, false, true},
      {"workbuddy both", "workbuddy", true, false, true, "本地目录与 Hook 均已连接", kCheck, Green, false, true},
      {"workbuddy connecting", "workbuddy", false, true, true, "正在配置", kSpinner, Cyan, false, false},
      {"antigravity plug-in only", "antigravity", true, false, false, "观察插件已配置", kCheck, Green, false, true},
      {"antigravity synced without hook", "antigravity", false, false, true, "本机目录实时同步中（未装 Hook）", kCheck,
       Cyan, true, false},
      {"antigravity off", "antigravity", false, false, false, "未连接 Hook（目录自动监听）", kCircle, Secondary, true,
       false},

      {"deepseek off", "deepseek", false, false, false, "未连接", kCircle, Secondary, true, false},
      {"deepseek connecting", "deepseek", false, true, false, "正在配置", kSpinner, Secondary, false, false},
      {"deepseek configured", "deepseek", true, false, false, "官方 Hooks bridge 已配置", kCheck, Green, false, true},
      // A running disconnect: still configured, both buttons held.
      {"deepseek disconnecting", "deepseek", true, true, false, "官方 Hooks bridge 已配置", kCheck, Green, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty event map and an empty failure summary leave the three flags as the only thing that
    // varies between rows of one tool.
    const ConnectorModel model =
        presentConnector(c.provider, {c.installed, c.connecting, c.received}, {}, intake::HelperFailureSummary{});
    EXPECT_EQ(model.provider, c.provider);
    EXPECT_EQ(model.status, (StatusMark{c.word, c.symbol, c.tone}));
    EXPECT_EQ(model.connectEnabled, c.connect);
    EXPECT_EQ(model.disconnectEnabled, c.disconnect);
  }
}

TEST(ToolsPagePresenterTest, EachToolHasItsButtonsDefaultEventTextAndNote) {
  const struct {
    const char* provider;
    const char* connect;
    const char* disconnect;
    const char* defaultEvents;
    const char* noteStart;
  } cases[] = {
      {"codex", "连接 Codex", "断开 Codex", "未知", "连接会先备份 ~/.codex/hooks.json，再添加Velmoran的本地 Hook。"},
      {"workbuddy", "连接 WorkBuddy Hook", "断开 WorkBuddy Hook", "未连接",
       "应用会自动以只读模式监听 ~/.workbuddy/workbuddy.db"},
      {"antigravity", "连接 Antigravity 插件", "断开 Antigravity 插件", "未连接",
       "应用会自动以只读模式监听 ~/.gemini/antigravity/conversation_summaries.db"},
      {"deepseek", "连接 DeepSeek Harness", "断开 DeepSeek Harness", "未知", "连接需要本机可用的 dsh 和 pnpm；"},
  };
  // The loop reads kToolConnectorProviders by the table's index, so a length mismatch has to stop
  // the test before it starts. The rows must also stand in that array's order; a new tool needs
  // its row at the same position.
  ASSERT_EQ(std::size(cases), kToolConnectorProviders.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(kToolConnectorProviders[i], c.provider);
    // The map is deliberately not empty: a line stored for another tool must not replace this
    // one's default event text.
    const std::map<std::string, std::string> otherToolsOnly{{"gemini", "事件接收正常"}};
    const ConnectorModel model = presentConnector(c.provider, {}, otherToolsOnly, intake::HelperFailureSummary{});
    EXPECT_EQ(model.connectLabel, c.connect);
    EXPECT_EQ(model.disconnectLabel, c.disconnect);
    EXPECT_EQ(model.eventStatus, c.defaultEvents);
    // Only the start of the note is compared, so its later wording can change without touching
    // this table; the whole note is printed on failure.
    EXPECT_TRUE(model.note.starts_with(c.noteStart)) << model.note;
    // The tool's own line wins, shown as it stands.
    const std::map<std::string, std::string> health{{c.provider, "连接失败：<b>EACCES</b>"}};
    EXPECT_EQ(presentConnector(c.provider, {}, health, intake::HelperFailureSummary{}).eventStatus,
              "连接失败：<b>EACCES</b>");
  }
  // The platform's own words: the data folder, no other system's.
  EXPECT_NE(presentConnector("deepseek", {}, {}, {}).note.find("~/.local/share/Velmoran"), std::string::npos);
}

TEST(ToolsPagePresenterTest, OnlyAToolWithUndeliveredEventsShowsTheFailureLine) {
  intake::HelperFailureSummary failures;
  // Two entries for one tool with different codes are added up: 1 + 2 gives the 3 undelivered
  // events in the line expected below.
  failures.entries = {{"workbuddy", "projection_failed", 1}, {"workbuddy", "socket_unavailable:61", 2}};
  const std::map<std::string, std::string> none;
  EXPECT_EQ(presentConnector("codex", {}, none, failures).failureLine, std::nullopt);
  EXPECT_EQ(presentConnector("deepseek", {}, none, failures).failureLine, std::nullopt);
  const auto line = presentConnector("workbuddy", {}, none, failures).failureLine;
  // Stops here when there is no line, since the next check dereferences the optional.
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("最近 24 小时有 3 次事件未送达")) << *line;
}

TEST(ToolsPagePresenterTest, TheCatalogHasASwitchOnlyWhereAToolCanBeSimulated) {
  // Zcode is in the connected set but has no switch, so its row shows a check with nothing to turn
  // off. Unknown is in the set too, yet the catalog keeps its 32 rows.
  const ToolCatalogModel model = presentToolCatalog({"Codex", "Zcode", "Unknown"});
  EXPECT_EQ(model.note, "用于离线界面演示，不扫描本机应用、不安装 Hook");
  EXPECT_EQ(model.commonButton, "常用工具");
  EXPECT_EQ(model.allButton, "全部可模拟");
  EXPECT_EQ(model.unavailableText, "未接入");
  // An assertion rather than an expectation, because the cases index rows up to 31, the last one.
  ASSERT_EQ(model.rows.size(), 32u);
  const struct {
    std::size_t row;
    const char* name;
    bool hasSwitch, on;
    const char* symbol;
  } cases[] = {
      {0, "Codex", true, true, kCheck},   {1, "Zcode", false, false, kCheck},
      {2, "Gemini", true, false, kCircle}, {31, "豆包", true, false, kCircle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolCatalogRow& row = model.rows[c.row];
    EXPECT_EQ(row.name, c.name);
    EXPECT_EQ(row.mark.word, c.name);
    EXPECT_EQ(row.mark.symbol, c.symbol);
    EXPECT_EQ(row.hasSwitch, c.hasSwitch);
    // For a row without a switch the value of switchOn is left open, so the presenter is free to
    // set it either way.
    if (c.hasSwitch) {
      EXPECT_EQ(row.switchOn, c.on);
    }
    // The name is filled in for rows without a switch as well, as Zcode shows.
    EXPECT_EQ(row.switchName, std::string("模拟连接 ") + c.name);
  }
  // Of the 32 rows 13 have a switch, the same number that connecting all tools yields in the store
  // test below.
  std::size_t switches = 0;
  for (const auto& row : model.rows) switches += row.hasSwitch ? 1 : 0;
  EXPECT_EQ(switches, 13u);
}

// The page's operations, through the window's one binding place, on a real
// state.
class ToolsPageStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the state is built from the scheduler and the defaults, and the
  // store from the state. Members are destroyed in reverse, so each one outlives those built on
  // it.
  testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  SettingsStore store{state};
};

TEST_F(ToolsPageStoreTest, TheBulkButtonsReplaceTheConnectedSet) {
  store.setDemoToolConnected("Trae", true);  // not simulable: stays out
  store.setDemoToolConnected("Kimi", true);
  store.setDemoToolConnected("Cursor", true);
  // Codex and Gemini were never added here, so they come from the state's starting set. Of the
  // three tools switched on above only Cursor is in the result.
  EXPECT_EQ(store.connectedTools().get(), (std::set<std::string>{"Codex", "Cursor", "Gemini"}));
  store.connectAllToolsForDemo();
  EXPECT_EQ(store.connectedTools().get().size(), 13u);
  // Going from 13 tools down to 4 shows that the common set replaces what was connected instead of
  // being merged into it.
  store.connectCommonToolsForDemo();
  EXPECT_EQ(store.connectedTools().get(), (std::set<std::string>{"Codex", "Cursor", "Gemini", "WorkBuddy"}));
  store.setDemoToolConnected("Codex", false);
  // The presenter is given the store's set as it now stands, and row 0 is Codex, the tool just
  // switched off.
  const ToolCatalogModel model = presentToolCatalog(store.connectedTools().get());
  EXPECT_FALSE(model.rows[0].switchOn);
  EXPECT_EQ(model.rows[0].mark.symbol, kCircle);
}

// Walks the switch through off, on, on again and off. The order counts, because the status text
// when off depends on whether the bridge was on before.
TEST_F(ToolsPageStoreTest, TheBridgeSwitchSetsTheStatusAndTheSameValueChangesNothing) {
  int statusChanges = 0;
  // Registering does not itself call the observer: the count is still 0 after the next call, which
  // sets the value the switch already has.
  const auto id = store.codexDesktopIPCStatus().observe([&] { ++statusChanges; });
  store.setCodexDesktopIPCEnabled(false);
  EXPECT_EQ(statusChanges, 0);
  EXPECT_EQ(presentDesktopBridge(store.codexDesktopIPCEnabled().get(), store.codexDesktopIPCStatus().get()).status,
            "未连接");
  store.setCodexDesktopIPCEnabled(true);
  DesktopBridgeModel model =
      presentDesktopBridge(store.codexDesktopIPCEnabled().get(), store.codexDesktopIPCStatus().get());
  EXPECT_TRUE(model.enabled);
  EXPECT_EQ(model.status, "正在连接 Codex Desktop IPC…");
  // The switch also reaches the state's own preferences, not just the value the store exposes.
  EXPECT_TRUE(state.preferences().settings().codexDesktopIPCEnabled.get());
  // Setting true a second time must not announce the status again, so the count stays at the 1
  // from the first time.
  store.setCodexDesktopIPCEnabled(true);
  EXPECT_EQ(statusChanges, 1);
  store.setCodexDesktopIPCEnabled(false);
  model = presentDesktopBridge(store.codexDesktopIPCEnabled().get(), store.codexDesktopIPCStatus().get());
  EXPECT_FALSE(model.enabled);
  // After having been on, the bridge reads as disconnected, not as the never connected text seen
  // at the start.
  EXPECT_EQ(model.status, "已断开");
  EXPECT_EQ(model.switchLabel, "连接 Codex Desktop IPC");
  EXPECT_TRUE(model.note.starts_with("默认关闭。")) << model.note;
  // The observer holds a reference to the local counter, while the store belongs to the fixture
  // and outlives this function, so it has to be removed before the counter goes away.
  store.codexDesktopIPCStatus().unobserve(id);
}

}  // namespace
}  // namespace velmoran::windows
