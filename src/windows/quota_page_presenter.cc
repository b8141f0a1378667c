/*
 * Turns quota and request facts into the texts, tones and enabled flags of one page.
 * presentQuotaPage fills the model, using quotaValue for both quota windows and
 * presentIslandRequestStatus for the request line.
 */
#include "windows/quota_page_presenter.h"

namespace velmoran::windows {

std::string quotaValue(std::optional<int> remaining, bool quotaEnabled, bool showRemaining) {
  if (!quotaEnabled) return "额度未接入";
  if (!remaining) return "—";
  if (showRemaining) return std::to_string(*remaining) + "% 剩余";
  // Expects a percentage from 0 to 100, as nothing here clamps it.
  return std::to_string(100 - *remaining) + "% 已用";
}

IslandRequestStatus presentIslandRequestStatus(const IslandRequestFacts& facts) {
  if (facts.liveMode) {
    // Of the live requests only a one-time approval can be handed back.
    if (facts.interaction == state::InteractionKind::Approval && facts.canSubmit) {
      return {"一次性审批可处理", StatusTone::Orange};
    }
    // Reached in live mode by everything but an approval that can be submitted, even when no
    // request is shown; interactionEnabled plays no part here.
    return {"问题回答请回" + facts.selectedProvider.value_or("原工具"), StatusTone::Orange};
  }
  const StatusTone tone = facts.interactionEnabled ? StatusTone::Green : StatusTone::Secondary;
  // Live mode has already returned, so it wins when both mode flags are set.
  if (facts.demoMode) return {facts.interactionEnabled ? "可模拟提交" : "仅显示请求", tone};
  return {"等待实时任务", tone};
}

QuotaPageModel presentQuotaPage(const QuotaPageFacts& facts) {
  QuotaPageModel model;
  model.quotaEnabled = facts.quotaEnabled;
  model.showRemaining = facts.showRemaining;
  model.showRemainingEnabled = facts.quotaEnabled;
  model.fiveHour = quotaValue(facts.fiveHour, facts.quotaEnabled, facts.showRemaining);
  model.sevenDay = quotaValue(facts.sevenDay, facts.quotaEnabled, facts.showRemaining);
  model.quotaButtonsEnabled = facts.quotaEnabled && !facts.refreshing;
  model.status = facts.status;
  model.interactionEnabled = facts.request.interactionEnabled;
  model.request = presentIslandRequestStatus(facts.request);
  return model;
}

}  // namespace velmoran::windows
