/*
 * Derives the demo sheet's labels and outcome buttons from the playback flag, the card's
 * visibility and the delivery state of its interaction.
 */
#include "island/demo_controls_presenter.h"

namespace velmoran::island {

DemoControlsModel presentDemoControls(bool isAutoPlaying, bool isTaskVisible,
                                      const std::optional<state::CardInteraction>& interaction) {
  using Outcome = DemoControlsModel::Outcome;
  DemoControlsModel model;
  model.autoPlayTitle = isAutoPlaying ? "停止自动演示" : "自动演示";
  model.visibilityTitle = isTaskVisible ? "隐藏任务" : "恢复任务";
  if (!interaction) return model;
  const state::DeliveryState delivery = interaction->delivery;
  if (delivery == state::DeliveryState::Submitted) {
    model.outcomes = {{"模拟确认", Outcome::Confirm}, {"未确认", Outcome::Unconfirmed}, {"模拟拒绝", Outcome::Reject}};
  }
  // Expiry is also open before an answer is submitted: Submitted gives four buttons with this one
  // last, Idle gives this one alone, other states none.
  if (delivery == state::DeliveryState::Submitted || delivery == state::DeliveryState::Idle) {
    model.outcomes.push_back({"模拟过期", Outcome::Expire});
  }
  return model;
}

}  // namespace velmoran::island
