/*
 * Checks which reminder controls are on and which can be changed, given the stored switches. A
 * RemindersPageFacts goes into presentRemindersPage, and each ReminderSwitch in the model keeps
 * the stored state apart from whether it is enabled.
 */
#include "windows/reminders_page_presenter.h"

#include <gtest/gtest.h>

namespace velmoran::windows {
namespace {

// The per-event switches need only the in-app master. The quota switches need both masters, and
// the threshold needs the low-quota switch as well.
TEST(RemindersPagePresenterTest, MasterSwitchesDisableTheSwitchesThatCannotTakeEffect) {
  // Every other switch on, so only the masters and the low-quota switch decide.
  const struct {
    const char* name;
    bool reminder;
    bool system;
    bool quotaLow;
    bool wantPerEvent;
    bool wantQuota;
    bool wantThreshold;
  } cases[] = {
      {"all on", true, true, true, true, true, true},
      {"in-app only", true, false, true, true, false, false},
      {"system only", false, true, true, false, false, false},
      {"both off", false, false, true, false, false, false},
      {"low quota off", true, true, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These fields are filled by position, so the order must match the struct; swapped bools would
    // still compile.
    RemindersPageFacts facts{c.reminder, c.system, "已允许", true, true, true, c.quotaLow, 20, true, true};
    const RemindersPageModel model = presentRemindersPage(facts);
    EXPECT_TRUE(model.reminder.enabled);
    EXPECT_TRUE(model.systemNotifications.enabled);
    EXPECT_EQ(model.reminder.on, c.reminder);
    EXPECT_EQ(model.systemNotifications.on, c.system);
    for (const ReminderSwitch& perEvent : {model.start, model.complete, model.question}) {
      // The first value is the stored state and the second is whether it can be changed. A
      // disabled switch still shows as on, so turning a master off loses no choice.
      EXPECT_EQ(perEvent, (ReminderSwitch{true, c.wantPerEvent}));
    }
    EXPECT_EQ(model.quotaLow, (ReminderSwitch{c.quotaLow, c.wantQuota}));
    EXPECT_EQ(model.quotaReset, (ReminderSwitch{true, c.wantQuota}));
    EXPECT_EQ(model.thresholdEnabled, c.wantThreshold);
    // A refused permission decides nothing here; only the switches do.
    EXPECT_EQ(model.notificationStatus, "已允许");
  }
}

// Only an exact match selects a choice. 15 isn't rounded to a neighbour but falls to index 1, like
// zero, negative and too large values.
TEST(RemindersPagePresenterTest, TheThresholdPickerShowsTheStoredChoiceAndTenForAnythingElse) {
  const struct {
    int stored;
    int wantIndex;
  } cases[] = {{5, 0}, {10, 1}, {20, 2}, {15, 1}, {0, 1}, {-5, 1}, {100, 1}};
  // The lines below index the choices, so a wrong size has to stop the test here.
  ASSERT_EQ(kQuotaThresholdChoices.size(), 3u);
  EXPECT_EQ(kQuotaThresholdChoices[0].label, "余 5% 时");
  EXPECT_EQ(kQuotaThresholdChoices[1].label, "余 10% 时");
  EXPECT_EQ(kQuotaThresholdChoices[2].label, "余 20% 时");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    RemindersPageFacts facts;
    facts.quotaLowThresholdPercent = c.stored;
    EXPECT_EQ(presentRemindersPage(facts).thresholdIndex, c.wantIndex);
  }
}

TEST(RemindersPagePresenterTest, ThePreviewPlaysOnlyWithSoundsOn) {
  for (const bool sound : {false, true}) {
    SCOPED_TRACE(sound);
    RemindersPageFacts facts;
    facts.soundEnabled = sound;
    const RemindersPageModel model = presentRemindersPage(facts);
    // The sound switch itself stays enabled in both states; otherwise sounds couldn't be turned on
    // again.
    EXPECT_EQ(model.sound, (ReminderSwitch{sound, true}));
    EXPECT_EQ(model.previewEnabled, sound);
  }
}

}  // namespace
}  // namespace velmoran::windows
