#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "windows/status_tone.h"

namespace velmoran::intake {
struct HelperFailureSummary;
}

namespace velmoran::windows {

// What the "AI 工具" page shows, section by section, decided from the
// state's values; its widgets draw these without asking further. Pure; any
// thread.

// A status word with its symbol, in a tone.
struct StatusMark {
  std::string word;
  std::string symbol;
  StatusTone tone = StatusTone::Secondary;

  friend bool operator==(const StatusMark&, const StatusMark&) = default;
};

// Section "本地状态服务", from the backend's status texts (all shown as plain
// text).
struct LocalServiceModel {
  StatusMark ledger;               // the "SQLite 账本" verdict
  std::string receiver;            // the "事件接收器" value
  StatusTone receiverTone = StatusTone::Secondary;
  std::string persistence;         // the ledger's own line
  std::optional<std::string> recent;  // "最近状态：" and the notice; none: no line
  std::string note;
};
LocalServiceModel presentLocalService(const std::string& persistenceStatus,
                                      const std::optional<std::string>& backendNotice,
                                      const std::string& eventReceiverStatus);

// The connectable tools, in the order of their sections.
inline constexpr std::array<std::string_view, 4> kToolConnectorProviders = {"codex", "workbuddy", "antigravity",
                                                                            "deepseek"};

// What a tool's section reads from the state.
struct ConnectorFacts {
  bool installed = false;
  bool connecting = false;
  // A live session of the tool is held; DeepSeek Harness has no such flag.
  bool received = false;
};

// One connector section: status, event line, undelivered-events line, the
// two buttons and the note.
struct ConnectorModel {
  std::string provider;
  StatusMark status;
  std::string eventStatus;                // plain text: may carry an error
  std::optional<std::string> failureLine;  // none: no line
  std::string connectLabel;
  std::string disconnectLabel;
  bool connectEnabled = false;
  bool disconnectEnabled = false;
  std::string note;
};
// `provider` is one of kToolConnectorProviders.
ConnectorModel presentConnector(std::string_view provider, const ConnectorFacts& facts,
                                const std::map<std::string, std::string>& providerHealth,
                                const intake::HelperFailureSummary& failures);

// Section "Codex Desktop 岛内答题".
struct DesktopBridgeModel {
  std::string switchLabel;  // "连接 Codex Desktop IPC"
  bool enabled = false;
  std::string status;  // plain text: the bridge writes error descriptions here
  std::string note;
};
DesktopBridgeModel presentDesktopBridge(bool enabled, const std::string& status);

// Section "本地模拟工具目录": the header and one row per catalog tool.
struct ToolCatalogRow {
  std::string name;
  StatusMark mark;             // the word is the tool's name
  bool hasSwitch = false;      // else the row shows unavailableText
  bool switchOn = false;
  std::string switchName;      // the switch's accessible name
};
struct ToolCatalogModel {
  std::string note;
  std::string commonButton;
  std::string allButton;
  std::string unavailableText;
  std::vector<ToolCatalogRow> rows;
};
ToolCatalogModel presentToolCatalog(const std::set<std::string>& connectedTools);

}  // namespace velmoran::windows
