#pragma once

#include <optional>
#include <string>

#include "state/task_card.h"
#include "windows/status_tone.h"

namespace velmoran::windows {

// The text of a quota row for a window with `remaining` percent left: "额度未接入"
// while the quota is switched off, "—" when no valid value is known, else
// the share left ("56% 剩余") or used ("44% 已用"). Pure.
std::string quotaValue(std::optional<int> remaining, bool quotaEnabled, bool showRemaining);

// How the island stands to the request shown now, as "当前状态" tells it.
struct IslandRequestFacts {
  bool liveMode = false;
  bool demoMode = false;
  bool interactionEnabled = true;
  std::optional<state::InteractionKind> interaction;  // the shown card's, if any
  bool canSubmit = false;                             // the island may answer it
  std::optional<std::string> selectedProvider;        // display name; none: no live session selected
};

struct IslandRequestStatus {
  std::string text;
  StatusTone tone = StatusTone::Secondary;
};
IslandRequestStatus presentIslandRequestStatus(const IslandRequestFacts& facts);

// The values the page "额度与交互" is drawn from.
struct QuotaPageFacts {
  bool quotaEnabled = true;
  bool showRemaining = true;
  bool refreshing = false;
  std::optional<int> fiveHour;  // percent left; none: unknown or expired
  std::optional<int> sevenDay;
  std::string status;  // the quota's status line, from outside: plain text
  IslandRequestFacts request;
};

// What the page "额度与交互" shows. Pure; main thread.
struct QuotaPageModel {
  bool quotaEnabled = true;
  bool showRemaining = true;
  bool showRemainingEnabled = true;
  std::string fiveHour;
  std::string sevenDay;
  bool quotaButtonsEnabled = true;  // both the online refresh and the cache reload
  std::string status;
  bool interactionEnabled = true;
  IslandRequestStatus request;
};
QuotaPageModel presentQuotaPage(const QuotaPageFacts& facts);

}  // namespace velmoran::windows
