/*
 * Checks how the quota page words its values and which of its controls can be used. Plain fact
 * structs go in and texts, tones and enabled flags come out, with no stored state between calls.
 * quotaValue and presentIslandRequestStatus are tested alone, and then presentQuotaPage is checked
 * for carrying the quota texts and for how the switch and a running read act on the controls.
 */
#include "windows/quota_page_presenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmoran::windows {
namespace {

using state::InteractionKind;

// The switch is looked at first, then whether the value is known, and only then the direction.
// Used is 100 minus what remains, so 56 left reads as 44 used.
TEST(QuotaPagePresenterTest, AQuotaRowShowsTheShareLeftOrUsedAndDashWhenUnknown) {
  const struct {
    const char* name;
    // Empty means unknown and gives the dash. Zero is a known value and must read as 0% left or
    // 100% used.
    std::optional<int> remaining;
    bool enabled;
    bool showRemaining;
    const char* want;
  } cases[] = {
      {"off hides a known value", 56, false, true, "额度未接入"},
      {"off hides an unknown value", std::nullopt, false, false, "额度未接入"},
      {"unknown", std::nullopt, true, true, "—"},
      {"unknown as used", std::nullopt, true, false, "—"},
      {"remaining", 56, true, true, "56% 剩余"},
      {"used", 56, true, false, "44% 已用"},
      {"empty remaining", 0, true, true, "0% 剩余"},
      {"empty used", 0, true, false, "100% 已用"},
      {"full remaining", 100, true, true, "100% 剩余"},
      {"full used", 100, true, false, "0% 已用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotaValue(c.remaining, c.enabled, c.showRemaining), c.want);
  }
}

// Live mode is decided before demo mode, and demo before neither. In live mode only an approval
// that can be submitted counts as one the island handles; all else points back to the provider's
// tool, or to a general wording without a provider.
TEST(QuotaPagePresenterTest, TheStatusLineSaysWhatTheIslandCanDoWithTheShownRequest) {
  const auto live = [](std::optional<InteractionKind> kind, bool canSubmit, std::optional<std::string> provider,
                       bool enabled = true) {
    // The fields are filled by position, with live first and demo second. Swapping two of the
    // bools would still compile and quietly test another case.
    return IslandRequestFacts{true, false, enabled, kind, canSubmit, std::move(provider)};
  };
  const struct {
    const char* name;
    IslandRequestFacts facts;
    const char* want;
    // Live rows are orange whatever the request. Outside live mode the tone follows the
    // interaction switch alone: green when on, secondary when off.
    StatusTone tone;
  } cases[] = {
      {"live approval the island can answer", live(InteractionKind::Approval, true, "Codex"), "一次性审批可处理",
       StatusTone::Orange},
      {"live approval with interaction off", live(InteractionKind::Approval, false, "Codex", false),
       "问题回答请回Codex", StatusTone::Orange},
      {"live approval that cannot be answered", live(InteractionKind::Approval, false, "WorkBuddy"),
       "问题回答请回WorkBuddy", StatusTone::Orange},
      // An answerable Codex Desktop question is still sent back to the tool's words.
      {"live question", live(InteractionKind::Question, true, "Codex"), "问题回答请回Codex", StatusTone::Orange},
      {"live without a request", live(std::nullopt, false, "Codex"), "问题回答请回Codex", StatusTone::Orange},
      {"live without a selected session", live(std::nullopt, false, std::nullopt), "问题回答请回原工具",
       StatusTone::Orange},
      {"live wins over demo", IslandRequestFacts{true, true, true, std::nullopt, false, std::nullopt},
       "问题回答请回原工具", StatusTone::Orange},
      {"demo on", IslandRequestFacts{false, true, true, InteractionKind::Question, true, std::nullopt}, "可模拟提交",
       StatusTone::Green},
      {"demo off", IslandRequestFacts{false, true, false, InteractionKind::Question, false, std::nullopt},
       "仅显示请求", StatusTone::Secondary},
      {"neither on", IslandRequestFacts{false, false, true, std::nullopt, false, std::nullopt}, "等待实时任务",
       StatusTone::Green},
      {"neither off", IslandRequestFacts{false, false, false, std::nullopt, false, std::nullopt}, "等待实时任务",
       StatusTone::Secondary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IslandRequestStatus status = presentIslandRequestStatus(c.facts);
    EXPECT_EQ(status.text, c.want);
    EXPECT_EQ(status.tone, c.tone);
  }
}

// The remaining-or-used choice depends on the quota switch only, so it stays usable during a read.
// The buttons need the switch on and no read running.
TEST(QuotaPagePresenterTest, TheQuotaSwitchAndARunningReadDisableWhatDependsOnThem) {
  const struct {
    const char* name;
    bool enabled;
    bool refreshing;
    bool wantShowRemaining;
    bool wantButtons;
  } cases[] = {
      {"on, idle", true, false, true, true},
      {"on, reading", true, true, true, false},
      {"off, idle", false, false, false, false},
      {"off, reading", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaPageFacts facts;
    facts.quotaEnabled = c.enabled;
    facts.refreshing = c.refreshing;
    // Only the five-hour value is set. The seven-day one keeps its empty default and so gives the
    // dash when quota is on, which also shows that the two aren't mixed up.
    facts.fiveHour = 56;
    facts.status = "正在通过 Codex 读取额度…";
    const QuotaPageModel model = presentQuotaPage(facts);
    EXPECT_EQ(model.showRemainingEnabled, c.wantShowRemaining);
    EXPECT_EQ(model.quotaButtonsEnabled, c.wantButtons);
    EXPECT_EQ(model.fiveHour, c.enabled ? "56% 剩余" : "额度未接入");
    EXPECT_EQ(model.sevenDay, c.enabled ? "—" : "额度未接入");
    // The status line keeps its last text whatever the switch says.
    EXPECT_EQ(model.status, facts.status);
  }
}

}  // namespace
}  // namespace velmoran::windows
