#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "island/color.h"
#include "ledger/agent_session.h"
#include "state/store_records.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// What the expanded island's header reads of the store.
struct IslandTopBarInput {
  bool isLiveMode = false;
  std::vector<ledger::AgentSession> liveRootSessions;
  bool quotaEnabled = true;
  bool showRemaining = true;
  state::TopQuotaDisplay quota;

  static IslandTopBarInput from(const state::AppState& store);
};

// One quota window of the header: "5h" or "7d" with its label.
struct QuotaChip {
  std::string window;
  std::string label;
  Color color;  // follows the remaining share, whatever the label shows

  friend bool operator==(const QuotaChip&, const QuotaChip&) = default;
};

// The header of the expanded island. Pure; main thread.
struct IslandTopBarModel {
  int activeCount = 0;
  std::optional<std::string> activePill;  // "2 活跃"; none: no pill
  std::string quotaProvider;              // whose icon leads the quota capsule
  bool quotaEnabled = true;               // false: "额度未开启" instead of the chips
  std::array<QuotaChip, 2> chips;

  static constexpr double kHeight = 44;
  static constexpr const char* kQuotaOffText = "额度未开启";
  static constexpr const char* kSettingsLabel = "打开设置";
};

IslandTopBarModel presentIslandTopBar(const IslandTopBarInput& input);

// Root sessions shown and working or waiting for the user.
int islandActiveCount(const std::vector<ledger::AgentSession>& liveRootSessions);
// "余 72%" (remaining) or "用 28%" (used); "—" without a value.
std::string quotaLabel(std::optional<int> remaining, bool showRemaining);
// Red below 16 %, amber to 35 %, light from 36 %; slate without a value.
Color quotaChipColor(std::optional<int> remaining);

}  // namespace velmoran::island
