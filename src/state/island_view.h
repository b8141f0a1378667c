#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::state {

// Which form of the island shows: the pill, or the cards.
enum class IslandForm { Collapsed, Expanded };

// An approval as the island drew it.
struct ShownApproval {
  // By session ("provider:sessionID"); the demo card as IslandView::kDemoCard.
  std::string session;
  // The request as painted, whatever the session holds by now.
  std::optional<std::string> requestID;
  // Since when it has shown as it is (Clock::continuousNow()): from the
  // first frame that drew it whole with this request in this form of the
  // island, where it lies now, with no other window over it. None: not
  // seen yet, which is also what a view that leaves it out reports. Shown
  // on as the island switched form, the time the form it left had seen it
  // (keptAcrossSwitch).
  std::optional<std::chrono::milliseconds> since = std::nullopt;
  // Another program's window lies over it, or over part of it: whatever
  // the island drew, the user may not see it.
  bool covered = false;

  friend bool operator==(const ShownApproval&, const ShownApproval&) = default;
};

// What the island shows as an approval shortcut is pressed, as its view
// reports it.
struct IslandView {
  // The demo card's entry in the lists below.
  static constexpr std::string_view kDemoCard = "";
  IslandForm form = IslandForm::Collapsed;
  // Collapsed: the waiting approval the pill names, if it names one.
  // Expanded: the cards whose title, request text and choices ("允许一次",
  // "拒绝一次") lie whole inside the island's visible area, in list order.
  std::vector<ShownApproval> approvals = {};
  // Expanded: cards whose choices show but not the whole card (scrolled
  // partly out, or taller than the island). Either list may hold cards
  // another window lies over (`covered`).
  std::vector<ShownApproval> partlyShown = {};
  // Expanded: the card the user clicked in since the island expanded, and
  // the request it waited on at the click (none: it waited on none). The
  // click is for that request only.
  std::optional<std::string> picked = std::nullopt;
  std::optional<std::string> pickedRequest = std::nullopt;

  // The view of the form the island switched to at `switchedAt`, with what
  // the form it left showed then (`left`): a request that form had seen,
  // uncovered, keeps that time where this form drew it whole and uncovered
  // within `gap` of the switch. It never left the user's sight: the island
  // shrinking into a pill that names it, or opening on its card, is no new
  // request to read.
  static IslandView keptAcrossSwitch(IslandView now, const IslandView& left, std::chrono::milliseconds switchedAt,
                                     std::chrono::milliseconds gap) {
    for (ShownApproval& shown : now.approvals) {
      if (!shown.since || shown.covered || *shown.since > switchedAt + gap) continue;
      for (const ShownApproval& before : left.approvals) {
        if (before.session != shown.session || before.requestID != shown.requestID || !before.since ||
            before.covered) {
          continue;
        }
        shown.since = std::min(*shown.since, *before.since);
      }
    }
    return now;
  }
};

}  // namespace velmoran::state
