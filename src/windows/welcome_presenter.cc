/*
 * Decides the wording, colours and button states of the first-run guide. welcomeFacts reduces
 * connections and sessions to a few flags per tool, presentWelcomeCard matches those flags with a
 * fixed table row, and presentWelcome puts the cards between the header and the closing note.
 * Nothing is kept between calls, so the view can rebuild the model after a change and compare its
 * cards with those on display.
 */
#include "windows/welcome_presenter.h"

#include "ledger/agent_session.h"
#include "state/tool_connections.h"
#include "windows/settings_window_presenter.h"

namespace velmoran::windows {

namespace {

constexpr std::string_view kGreen = "#34D399";
constexpr std::string_view kAmber = "#FBBF24";
constexpr std::string_view kGrey = "#94A3B8";
constexpr std::string_view kSky = "#38BDF8";

// Codex is judged by its hook alone: its sessions may come from our
// catalogue of its files without any hook. The other two are watched
// through their own databases, so their sessions count without a hook.
enum class BadgeRule { HookFirst, CatalogueToo };

// One tool's fixed texts, with one badge wording for each combination of hook and sessions. The
// views point at string literals, so a row can be read at any time; the model takes its own
// copies.
struct CardRow {
  std::string_view provider;
  BadgeRule rule;
  std::string_view title;
  std::string_view description;
  std::string_view footnote;
  std::string_view both;        // hook and sessions
  std::string_view hookOnly;
  std::string_view sessionsOnly;  // CatalogueToo only
  std::string_view neither;
  // The badge colour without hook or counted sessions is the one that varies by row;
  // presentWelcomeCard picks the others.
  std::string_view neitherColor;
  std::string_view installedButton;
  std::string_view connectButton;
};

constexpr CardRow kCardRows[] = {
    {"codex", BadgeRule::HookFirst, "Codex 本地连接",
     "备份并更新 ~/.codex/hooks.json，结合本机目录同步呈现项目名、会话标题、工具动态和一次性审批。不保存提示词、命令或聊天正文。",
     "首次写入后请在 Codex（CLI /hooks）审阅并信任 Hook 定义，再发送新消息即可生效。", "已收到会话事件",
     "已配置，待信任/事件", "", "尚未连接", kGrey, "Codex Hook 已配置", "连接 Codex"},
    {"workbuddy", BadgeRule::CatalogueToo, "WorkBuddy 本地连接",
     "自动只读同步 ~/.workbuddy/workbuddy.db 会话状态与标题；点击连接可同时配置 ~/.workbuddy/settings.json 本地 "
     "Hook，捕获工具调用与子 Agent 细粒度动态。",
     "全程本机运行，无需 OAuth 登录，不读取账号密钥或对话正文。", "目录与 Hook 均已就绪", "本地 Hook 已配置",
     "本机目录实时同步中", "可一键启用增强监听", kSky, "WorkBuddy Hook 已配置", "连接 WorkBuddy"},
    {"antigravity", BadgeRule::CatalogueToo, "Antigravity（反重力）本地连接",
     "自动只读同步 ~/.gemini/antigravity/conversation_summaries.db 的进行中会话、子 Agent 与标题；点击连接会装入纯观察本地"
     "插件，实时显示工具执行进度。",
     "不拦截工具授权，不改动全局 config.json，不读取对话正文。", "目录与插件均已就绪", "本地观察插件已配置",
     "本机目录实时同步中", "可一键启用工具观察", kSky, "Antigravity 插件已配置", "连接 Antigravity"},
};

// An unknown provider falls back to the first row, so the caller always gets a valid reference,
// and the resulting card then carries "codex" as its provider.
const CardRow& cardRow(std::string_view provider) {
  for (const CardRow& row : kCardRows) {
    if (row.provider == provider) return row;
  }
  return kCardRows[0];
}

}  // namespace

WelcomeFacts welcomeFacts(const state::ToolConnections& connections, const std::vector<ledger::AgentSession>& sessions) {
  const ReceivedProviders received = presentReceivedProviders(sessions);
  // Must follow the order of kWelcomeProviders and have an entry for each, because the loop below
  // indexes both with the same i.
  const bool receivedByProvider[] = {received.codex, received.workBuddy, received.antigravity};
  WelcomeFacts facts;
  for (std::size_t i = 0; i < kWelcomeProviders.size(); ++i) {
    facts[i] = {connections.installed(kWelcomeProviders[i]).get(), connections.connecting(kWelcomeProviders[i]).get(),
                receivedByProvider[i]};
  }
  return facts;
}

WelcomeCardModel presentWelcomeCard(std::string_view provider, const ConnectorFacts& facts) {
  const CardRow& row = cardRow(provider);
  WelcomeCardModel model;
  model.provider = std::string(row.provider);
  model.title = std::string(row.title);
  model.description = std::string(row.description);
  model.footnote = std::string(row.footnote);
  // Starts from the unconnected wording and replaces it when the facts allow. Codex with sessions
  // but no hook matches neither branch below and keeps "尚未连接" in grey.
  std::string_view badge = row.neither;
  std::string_view color = row.neitherColor;
  if (facts.installed) {
    badge = facts.received ? row.both : row.hookOnly;
    // An installed hook without sessions is amber for Codex, which still waits for trust or a
    // first event, but green for WorkBuddy and Antigravity.
    color = row.rule == BadgeRule::HookFirst && !facts.received ? kAmber : kGreen;
  } else if (facts.received && row.rule == BadgeRule::CatalogueToo) {
    badge = row.sessionsOnly;
    color = kGreen;
  }
  model.badge = std::string(badge);
  model.badgeColor = island::Color::hex(color);
  // A running request keeps the title it started from and only disables.
  model.buttonTitle = std::string(facts.installed ? row.installedButton : row.connectButton);
  // Sessions play no part here: WorkBuddy seen through its database alone has a green badge and
  // can still be connected. A request under way disables the button, so it cannot be started twice
  // from here.
  model.buttonEnabled = !facts.installed && !facts.connecting;
  return model;
}

WelcomeModel presentWelcome(const WelcomeFacts& facts) {
  WelcomeModel model;
  model.heading = "Velmoran";
  model.tagline = "贴合屏幕顶部的本地优先 AI 任务指挥中心 · 实时感知会话、审批提醒与工作账本";
  // Facts and providers share an index, so each card gets its own tool's flags.
  for (std::size_t i = 0; i < kWelcomeProviders.size(); ++i) {
    model.cards.push_back(presentWelcomeCard(kWelcomeProviders[i], facts[i]));
  }
  model.noteTitle = "本地优先与更多连接器";
  model.noteBody =
      "DeepSeek Harness 可在「设置 → AI 工具」中配置官方 Hooks bridge。所有会话状态、运行时段账本与偏好均保存在本机 "
      "SQLite，诊断文件仅在你主动导出时生成。";
  model.laterTitle = "稍后设置";
  model.finishTitle = "进入Velmoran";
  return model;
}

}  // namespace velmoran::windows
