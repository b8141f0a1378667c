/*
 * Builds display models for the local service, a tool connector, the desktop bridge switch and the
 * demo tool catalogue. For a connector, the provider id picks a table row holding fixed texts and
 * a status rule; the rule turns the caller's facts into a mark, while the event status and failure
 * line are looked up by the same id. The button states come from the facts alone. Nothing is kept
 * here between calls, so callers must ask again when a fact or status text changes.
 */
#include "windows/tools_page_presenter.h"

#include "intake/helper_failure_summary.h"
#include "state/demo_tool_catalog.h"

namespace velmoran::windows {

namespace {

constexpr std::string_view kConnected = "checkmark.circle.fill";
constexpr std::string_view kAttention = "exclamationmark.circle.fill";
constexpr std::string_view kWarning = "exclamationmark.triangle.fill";
constexpr std::string_view kNotConnected = "circle";
constexpr std::string_view kInProgress = "arrow.triangle.2.circlepath";
constexpr std::string_view kConfiguring = "正在配置";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Copies both views into strings, so the mark does not depend on how long the caller's text lives.
StatusMark mark(std::string_view word, std::string_view symbol, StatusTone tone) {
  return {std::string(word), std::string(symbol), tone};
}

// How a tool's connection reads. The rules differ by tool: Codex counts as
// connected only once its trusted hooks sent an event; WorkBuddy and
// Antigravity are watched through their own databases with or without our
// hook; DeepSeek Harness has no session of its own to wait for.
enum class StatusRule { Codex, Catalogued, Bridge };

struct ConnectorRow {
  std::string_view provider;
  StatusRule rule;
  std::string_view connectLabel;
  std::string_view disconnectLabel;
  std::string_view defaultEventStatus;  // while the health map has no line
  std::string_view installedWord;      // Catalogued: installed, nothing received
  std::string_view note;
};

// The first row is also what connectorRow falls back to, so moving another row to the front
// changes what an unknown id gets.
constexpr ConnectorRow kConnectorRows[] = {
    {"codex", StatusRule::Codex, "连接 Codex", "断开 Codex", "未知", "",
     "连接会先备份 ~/.codex/hooks.json，再添加Velmoran的本地 Hook。只投影会话、项目名、模型和工具名；不会保存提示词、"
     "命令、工具输出或 transcript。写入配置不代表已收到会话：请在 Codex 的 Hook 管理入口审阅并信任当前定义；官方 CLI "
     "可用 /hooks。信任后发送新消息，历史事件不会回补。"},
    {"workbuddy", StatusRule::Catalogued, "连接 WorkBuddy Hook", "断开 WorkBuddy Hook", "未连接", "本地 Hook 已配置",
     "应用会自动以只读模式监听 ~/.workbuddy/workbuddy.db 的会话状态与标题变化；点击「连接 WorkBuddy Hook」还会备份并"
     "写入 ~/.workbuddy/settings.json，以实时捕获工具调用与子 Agent 事件（新会话或重启 WorkBuddy 后生效）。全程不接入 "
     "OAuth 账号、不读取对话正文或密钥。"},
    {"antigravity", StatusRule::Catalogued, "连接 Antigravity 插件", "断开 Antigravity 插件", "未连接",
     "观察插件已配置",
     "应用会自动以只读模式监听 ~/.gemini/antigravity/conversation_summaries.db 的对话状态、子 Agent 与标题变化；点击"
     "「连接 Antigravity 插件」会在 ~/.gemini/config/plugins/velmoran 写入纯观察生命周期 Hook（SessionStart / "
     "PreInvocation / PostInvocation / PostToolUse / Stop），不拦截工具授权，不读取对话正文、源码或凭据。"},
    {"deepseek", StatusRule::Bridge, "连接 DeepSeek Harness", "断开 DeepSeek Harness", "未知", "",
     "连接需要本机可用的 dsh 和 pnpm；会从 npm 官方源安装 Codex Hooks bridge（关闭安装脚本）和本应用本地 bundle，并在"
     "应用数据目录 ~/.local/share/Velmoran 生成专用 hooks.json；不会改写你的 profile patch。若 web profile 有 "
     ".npmrc，连接会停止且不会读取该文件。重启 dsh web 后生效，只接收会话与工具事件，不处理审批或问题答案。断开只移除"
     "本应用 bundle 和配置，官方 bridge 包保留。"},
};

// Returns a reference into the constant table, which stays valid for the whole run. The match is
// exact, case included.
const ConnectorRow& connectorRow(std::string_view provider) {
  for (const ConnectorRow& row : kConnectorRows) {
    if (row.provider == provider) return row;
  }
  return kConnectorRows[0];
}

// Within each rule the order of the tests is the order of precedence: the first one that matches
// decides the word.
StatusMark connectorStatus(const ConnectorRow& row, const ConnectorFacts& facts) {
  switch (row.rule) {
    case StatusRule::Codex: {
      // The colour is the installed state's, also while a reinstall runs.
      const StatusTone tone = !facts.installed ? StatusTone::Secondary
                              : facts.received ? StatusTone::Green
                                               : StatusTone::Orange;
      // Tested before the other facts, so a reinstall with installed and received both set reads
      // "正在配置" in green, while a first connect reads the same in the secondary tone.
      if (facts.connecting) return mark(kConfiguring, kInProgress, tone);
      // Events do not count without the hook here: received but not installed still reads "未连接".
      if (!facts.installed) return mark("未连接", kNotConnected, tone);
      if (facts.received) return mark("已收到会话事件", kConnected, tone);
      return mark("已配置，待信任/事件", kAttention, tone);
    }
    case StatusRule::Catalogued: {
      // Installed outranks received, so Cyan appears only when events arrive without our hook.
      // Installed alone is already Green, where the Codex rule gives Orange.
      const StatusTone tone = facts.installed  ? StatusTone::Green
                              : facts.received ? StatusTone::Cyan
                                               : StatusTone::Secondary;
      if (facts.connecting) return mark(kConfiguring, kInProgress, tone);
      // The pair has to be tested before either fact alone, or its own wording would never be
      // reached.
      if (facts.installed && facts.received) return mark("本地目录与 Hook 均已连接", kConnected, tone);
      if (facts.received) return mark("本机目录实时同步中（未装 Hook）", kConnected, tone);
      if (facts.installed) return mark(row.installedWord, kConnected, tone);
      return mark("未连接 Hook（目录自动监听）", kNotConnected, tone);
    }
    // facts.received plays no part in this rule, so incoming events never change the mark.
    case StatusRule::Bridge:
      // Installed wins: a running disconnect still reads as configured.
      if (facts.installed) return mark("官方 Hooks bridge 已配置", kConnected, StatusTone::Green);
      if (facts.connecting) return mark(kConfiguring, kInProgress, StatusTone::Secondary);
      return mark("未连接", kNotConnected, StatusTone::Secondary);
  }
  // Reached only by a value outside the enum, since each case above returns on every path.
  return {};
}

}  // namespace

LocalServiceModel presentLocalService(const std::string& persistenceStatus,
                                      const std::optional<std::string>& backendNotice,
                                      const std::string& eventReceiverStatus) {
  LocalServiceModel model;
  // The state is read out of the status text itself, so rewording that text where it is produced
  // can change the mark. One of the three fragments is enough for the warning; a text with none of
  // them, an empty one included, reads as ready.
  model.ledger = contains(persistenceStatus, "只读") || contains(persistenceStatus, "失败") ||
                         contains(persistenceStatus, "需要处理")
                     ? mark("需要处理", kWarning, StatusTone::Orange)
                     : mark("已就绪", kConnected, StatusTone::Green);
  model.receiver = eventReceiverStatus;
  // The receiver's text is shown as given; only its tone depends on finding "失败" in it.
  model.receiverTone = contains(eventReceiverStatus, "失败") ? StatusTone::Orange : StatusTone::Secondary;
  model.persistence = persistenceStatus;
  // A read-only ledger sets both texts to its own notice: said once.
  if (backendNotice && *backendNotice != persistenceStatus) model.recent = "最近状态：" + *backendNotice;
  model.note = "连接器错误会显示在对应连接器的事件状态中；这里的最近状态不会把连接器错误误报为 SQLite 故障。";
  return model;
}

ConnectorModel presentConnector(std::string_view provider, const ConnectorFacts& facts,
                                const std::map<std::string, std::string>& providerHealth,
                                const intake::HelperFailureSummary& failures) {
  const ConnectorRow& row = connectorRow(provider);
  ConnectorModel model;
  // The id comes from the row, not the argument, so the lookups below agree with the row's texts.
  // For an unknown id they all use "codex", though the facts are still the caller's.
  model.provider = std::string(row.provider);
  model.status = connectorStatus(row, facts);
  const auto health = providerHealth.find(model.provider);
  // An entry replaces the default even when its text is empty. Without one, codex reads "未知" and
  // workbuddy "未连接".
  model.eventStatus = health != providerHealth.end() ? health->second : std::string(row.defaultEventStatus);
  model.failureLine = failures.statusText(row.provider);
  model.connectLabel = std::string(row.connectLabel);
  model.disconnectLabel = std::string(row.disconnectLabel);
  // At most one of the two buttons is enabled: connect when not installed, disconnect when
  // installed, and neither while connecting.
  model.connectEnabled = !facts.installed && !facts.connecting;
  model.disconnectEnabled = facts.installed && !facts.connecting;
  model.note = std::string(row.note);
  return model;
}

// The status passes through unchanged, also when the switch is off.
DesktopBridgeModel presentDesktopBridge(bool enabled, const std::string& status) {
  return {"连接 Codex Desktop IPC", enabled, status,
          "默认关闭。启用后只连接当前用户拥有的本机 Codex Desktop socket，用于接收提问和在你点击提交时回答；不读取会话"
          "历史、凭据或其他广播正文。关闭后停止连接。"};
}

ToolCatalogModel presentToolCatalog(const std::set<std::string>& connectedTools) {
  ToolCatalogModel model{"用于离线界面演示，不扫描本机应用、不安装 Hook", "常用工具", "全部可模拟", "未接入", {}};
  for (const auto& entry : state::DemoToolCatalog::entries(connectedTools)) {
    ToolCatalogRow row;
    row.name = entry.name;
    // The mark's word is the tool's own name in both cases, so the connection shows only in the
    // symbol and the tone.
    row.mark = entry.isConnected ? mark(entry.name, kConnected, StatusTone::Green)
                                 : mark(entry.name, kNotConnected, StatusTone::Secondary);
    // Independent of the connection: a connected tool without simulation support keeps its green
    // mark but has hasSwitch false.
    row.hasSwitch = entry.supportsSimulation;
    row.switchOn = entry.isConnected;
    row.switchName = "模拟连接 " + entry.name;
    model.rows.push_back(std::move(row));
  }
  return model;
}

}  // namespace velmoran::windows
