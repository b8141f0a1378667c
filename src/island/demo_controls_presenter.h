#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/task_card.h"

namespace velmoran::island {

// The demo control sheet's changing labels and its row of outcome buttons.
// Pure; main thread.
struct DemoControlsModel {
  enum class Outcome { Confirm, Unconfirmed, Reject, Expire };
  struct OutcomeButton {
    std::string title;
    Outcome outcome;
    friend bool operator==(const OutcomeButton&, const OutcomeButton&) = default;
  };
  std::string autoPlayTitle;    // "自动演示" or "停止自动演示"
  std::string visibilityTitle;  // "隐藏任务" or "恢复任务"
  std::vector<OutcomeButton> outcomes;
};

DemoControlsModel presentDemoControls(bool isAutoPlaying, bool isTaskVisible,
                                      const std::optional<state::CardInteraction>& interaction);

}  // namespace velmoran::island
