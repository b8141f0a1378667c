#include "backend/connector_actions.h"

#include <type_traits>

#include "connectors/antigravity_connector_service.h"
#include "connectors/codex_connector_service.h"
#include "connectors/deepseek_hook_service.h"
#include "connectors/workbuddy_connector_service.h"
#include "platform/scheduler.h"
#include "platform/system_log.h"
#include "platform/serial_executor.h"
#include "state/app_state.h"

namespace velmoran::backend {

using connectors::AntigravityConnectorService;
using connectors::CodexConnectorService;
using connectors::ConnectorError;
using connectors::DeepSeekHookInstallError;
using connectors::DeepSeekHookService;
using connectors::WorkBuddyConnectorService;

namespace {

// What a request gives back: the backup's file name (Codex, WorkBuddy) or
// whether files changed (Antigravity), or the error's text. After a failure
// the tool is probed in the same background step, so the main thread never
// reads the tools' files.
struct Outcome {
  std::optional<std::string> backupName;
  bool changed = false;
  std::optional<std::string> error;
  bool connectedAfterFailure = false;
};

std::string fileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <typename ServiceResult, typename Probe>
Outcome outcomeOf(const ServiceResult& result, Probe probe) {
  Outcome outcome;
  if (!result.ok()) {
    outcome.error = result.error().description();
    // The user reads the description; the cause behind it (a link, a FIFO,
    // nesting too deep, the parser's words) goes to the log.
    if constexpr (requires { result.error().detail(); }) {
      SystemLog::error("Velmoran: " + result.error().detail());
    }
    outcome.connectedAfterFailure = probe();
  } else if constexpr (std::is_same_v<ServiceResult, Result<bool, ConnectorError>>) {
    outcome.changed = *result;
  } else if constexpr (std::is_same_v<ServiceResult, Result<std::optional<std::string>, ConnectorError>>) {
    if (*result) outcome.backupName = fileName(**result);
  }
  return outcome;
}

bool notProbed() { return false; }

constexpr std::string_view kCodexConnected =
    "Codex Hook 已写入本机配置，尚未收到事件。请在 Codex 的 Hook 管理入口审阅并信任当前定义；官方 CLI 可用 "
    "/hooks。之后发送新消息，历史事件不会回补。";

}  // namespace

ConnectorActions::ConnectorActions(state::AppState& store, Scheduler& mainThread, TaskQueue& background,
                                   Hooks hooks)
    : store_(store),
      mainThread_(mainThread),
      background_(background),
      hooks_(std::move(hooks)),
      self_(std::make_shared<ConnectorActions*>(this)) {}

ConnectorActions::~ConnectorActions() = default;

template <typename Work, typename Apply>
void ConnectorActions::runInBackground(Work work, Apply apply) {
  std::weak_ptr<ConnectorActions*> self = self_;
  Scheduler* mainThread = &mainThread_;
  background_.post([self, mainThread, work = std::move(work), apply = std::move(apply)]() mutable {
    auto outcome = work();
    mainThread->post([self, apply = std::move(apply), outcome = std::move(outcome)]() mutable {
      if (const auto alive = self.lock()) apply(**alive, std::move(outcome));
    });
  });
}

void ConnectorActions::start() {
  struct Probes {
    bool codex, workBuddy, antigravity, deepSeek;
  };
  runInBackground(
      [] {
        return Probes{CodexConnectorService::isConnected(), WorkBuddyConnectorService::isConnected(),
                      AntigravityConnectorService::isConnected(), DeepSeekHookService::isConnected()};
      },
      [](ConnectorActions& actions, Probes found) {
        auto& store = actions.store_;
        store.setCodexHookInstalled(found.codex);
        store.setWorkBuddyHookInstalled(found.workBuddy, false);
        store.setAntigravityHookInstalled(found.antigravity, false);
        store.setDeepSeekHookInstalled(found.deepSeek, false);
        // Until now the buttons do nothing: the flags must show what is on disk first.
        actions.ready_ = true;
      });
}

namespace {

struct ToolActions {
  std::string_view provider;
  void (ConnectorActions::*connect)();
  void (ConnectorActions::*disconnect)();
};

constexpr ToolActions kToolActions[] = {
    {"codex", &ConnectorActions::installCodexHooks, &ConnectorActions::removeCodexHooks},
    {"workbuddy", &ConnectorActions::installWorkBuddyHooks, &ConnectorActions::removeWorkBuddyHooks},
    {"antigravity", &ConnectorActions::installAntigravityHooks, &ConnectorActions::removeAntigravityHooks},
    {"deepseek", &ConnectorActions::installDeepSeekHooks, &ConnectorActions::removeDeepSeekHooks},
};

}  // namespace

void ConnectorActions::runToolAction(std::string_view provider, bool connect) {
  if (!ready_) return;
  for (const auto& tool : kToolActions) {
    if (tool.provider == provider) (this->*(connect ? tool.connect : tool.disconnect))();
  }
}

void ConnectorActions::installCodexHooks() {
  if (store_.codexHookConnecting().get()) return;
  store_.setCodexHookConnecting(true);
  const auto executable = hooks_.executablePath ? hooks_.executablePath() : std::nullopt;
  runInBackground([executable] { return outcomeOf(CodexConnectorService::connect(executable), notProbed); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setProviderHealth("codex", "连接失败：" + *outcome.error);
                      store.setBackendNotice("Codex 连接失败：" + *outcome.error);
                    } else {
                      store.setCodexHookInstalled(true, std::string(kCodexConnected) +
                                                            (outcome.backupName ? "配置备份：" + *outcome.backupName
                                                                                : "本次未覆盖已有配置"));
                    }
                    store.setCodexHookConnecting(false);
                  });
}

void ConnectorActions::removeCodexHooks() {
  if (store_.codexHookConnecting().get()) return;
  store_.setCodexHookConnecting(true);
  runInBackground([] { return outcomeOf(CodexConnectorService::disconnect(), notProbed); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setProviderHealth("codex", "断开失败：" + *outcome.error);
                      store.setBackendNotice("断开 Codex 失败：" + *outcome.error);
                    } else {
                      store.setCodexHookInstalled(
                          false, std::string("Codex Hook 已断开；仅移除了Velmoran自己的配置。") +
                                     (outcome.backupName ? "设置已备份到 " + *outcome.backupName
                                                         : "没有找到本应用的 Hook 配置"));
                    }
                    store.setCodexHookConnecting(false);
                  });
}

void ConnectorActions::installWorkBuddyHooks() {
  if (store_.workBuddyHookConnecting().get()) return;
  store_.setWorkBuddyHookInstalled(store_.workBuddyHookInstalled().get(), true);
  const auto executable = hooks_.executablePath ? hooks_.executablePath() : std::nullopt;
  runInBackground([executable] { return outcomeOf(WorkBuddyConnectorService::connect(executable), WorkBuddyConnectorService::isConnected); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setWorkBuddyHookInstalled(outcome.connectedAfterFailure, false,
                                                      "WorkBuddy 连接失败：" + *outcome.error);
                      store.setProviderHealth("workbuddy", "连接失败：" + *outcome.error);
                      return;
                    }
                    store.setWorkBuddyHookInstalled(
                        true, false,
                        std::string("WorkBuddy 本地 Hook 已配置（") +
                            (outcome.backupName ? "配置备份：" + *outcome.backupName : "已写入本地配置") +
                            "）。本机会话目录实时同步已同时启用；新会话或重启 WorkBuddy 后还将接收工具级细分事件。");
                    if (actions.hooks_.syncWorkBuddyCatalog) actions.hooks_.syncWorkBuddyCatalog();
                  });
}

void ConnectorActions::removeWorkBuddyHooks() {
  if (store_.workBuddyHookConnecting().get()) return;
  store_.setWorkBuddyHookInstalled(store_.workBuddyHookInstalled().get(), true);
  runInBackground([] { return outcomeOf(WorkBuddyConnectorService::disconnect(), WorkBuddyConnectorService::isConnected); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setWorkBuddyHookInstalled(outcome.connectedAfterFailure, false,
                                                      "断开 WorkBuddy 失败：" + *outcome.error);
                      store.setProviderHealth("workbuddy", "断开失败：" + *outcome.error);
                      return;
                    }
                    store.setWorkBuddyHookInstalled(
                        false, false,
                        std::string("WorkBuddy 本地 Hook 已断开；仅移除了Velmoran自己的配置。") +
                            (outcome.backupName ? "配置备份：" + *outcome.backupName : "没有找到本应用的 Hook 配置"));
                  });
}

void ConnectorActions::installAntigravityHooks() {
  if (store_.antigravityHookConnecting().get()) return;
  store_.setAntigravityHookInstalled(store_.antigravityHookInstalled().get(), true);
  const auto executable = hooks_.executablePath ? hooks_.executablePath() : std::nullopt;
  runInBackground([executable] { return outcomeOf(AntigravityConnectorService::connect(executable), AntigravityConnectorService::isConnected); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setAntigravityHookInstalled(outcome.connectedAfterFailure, false,
                                                        "Antigravity 插件配置失败：" + *outcome.error);
                      store.setProviderHealth("antigravity", "连接失败：" + *outcome.error);
                      return;
                    }
                    store.setAntigravityHookInstalled(
                        true, false,
                        std::string("Antigravity ") +
                            (outcome.changed ? "已安装本地观察插件（~/.gemini/config/plugins/velmoran）"
                                             : "本地观察插件已为最新配置") +
                            "。本机会话目录实时同步已同时启用；开启新轮次对话后可捕获工具调用动态。");
                    if (actions.hooks_.syncAntigravityCatalog) actions.hooks_.syncAntigravityCatalog();
                  });
}

void ConnectorActions::removeAntigravityHooks() {
  if (store_.antigravityHookConnecting().get()) return;
  store_.setAntigravityHookInstalled(store_.antigravityHookInstalled().get(), true);
  runInBackground([] { return outcomeOf(AntigravityConnectorService::disconnect(), AntigravityConnectorService::isConnected); },
                  [](ConnectorActions& actions, Outcome outcome) {
                    auto& store = actions.store_;
                    if (outcome.error) {
                      store.setAntigravityHookInstalled(outcome.connectedAfterFailure, false,
                                                        "移除 Antigravity 插件失败：" + *outcome.error);
                      store.setProviderHealth("antigravity", "断开失败：" + *outcome.error);
                      return;
                    }
                    store.setAntigravityHookInstalled(
                        false, false, "Antigravity 本地观察插件已断开并清理；未改动其他插件或全局配置。");
                  });
}

void ConnectorActions::installDeepSeekHooks() {
  if (store_.deepSeekHookConnecting().get()) return;
  store_.setDeepSeekHookInstalled(store_.deepSeekHookInstalled().get(), true);
  const auto executable = hooks_.executablePath ? hooks_.executablePath() : std::nullopt;
  runInBackground(
      [executable] { return outcomeOf(DeepSeekHookService::connect(executable), DeepSeekHookService::isConnected); },
      [](ConnectorActions& actions, Outcome outcome) {
        auto& store = actions.store_;
        if (outcome.error) {
          store.setDeepSeekHookInstalled(outcome.connectedAfterFailure, false,
                                         "DeepSeek Harness 连接失败：" + *outcome.error);
          store.setProviderHealth("deepseek", "连接失败：" + *outcome.error);
          return;
        }
        store.setDeepSeekHookInstalled(
            true, false, "DeepSeek Harness 官方 Hooks bridge 已配置。请重启 dsh web；本应用只接收脱敏会话/工具事件，不处理审批。");
      });
}

void ConnectorActions::removeDeepSeekHooks() {
  if (store_.deepSeekHookConnecting().get()) return;
  store_.setDeepSeekHookInstalled(store_.deepSeekHookInstalled().get(), true);
  runInBackground(
      [] { return outcomeOf(DeepSeekHookService::disconnect(), DeepSeekHookService::isConnected); },
      [](ConnectorActions& actions, Outcome outcome) {
        auto& store = actions.store_;
        if (outcome.error) {
          store.setDeepSeekHookInstalled(outcome.connectedAfterFailure, false,
                                         "断开 DeepSeek Harness 失败：" + *outcome.error);
          store.setProviderHealth("deepseek", "断开失败：" + *outcome.error);
          return;
        }
        store.setDeepSeekHookInstalled(false, false,
                                       "DeepSeek Harness 本地 Hooks bridge 已断开；官方 bridge 包保留在 DSH profile 中。");
      });
}

}  // namespace velmoran::backend
