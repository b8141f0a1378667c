/*
 * Turns a reminder into what the toast draws: its kind decides symbol and tint, while title and
 * detail pass through uncut.
 */
#include "island/reminder_toast_presenter.h"

namespace velmoran::island {

Color reminderTint(std::string_view tintName) {
  if (tintName == "green") return Color::hex("#34D399");
  if (tintName == "red") return Color::hex("#FB7185");
  return Color::hex("#FBBF24");
}

ReminderToastModel presentReminderToast(const state::IslandReminder& reminder) {
  // Filled by position, so swapping title and detail in the struct would still compile.
  return {std::string(state::IslandReminderKindInfo::symbol(reminder.kind)),
          reminderTint(state::IslandReminderKindInfo::tint(reminder.kind)), reminder.title, reminder.detail};
}

}  // namespace velmoran::island
