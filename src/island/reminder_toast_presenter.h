#pragma once

#include <string>

#include "island/color.h"
#include "state/store_records.h"

namespace velmoran::island {

// The in-island reminder. Pure; main thread.
struct ReminderToastModel {
  std::string symbol;
  Color tint;
  std::string title;   // not limited
  std::string detail;  // at most two lines

  static constexpr double kMaxWidth = 620;
  static constexpr const char* kCloseLabel = "关闭提醒";
  static constexpr const char* kCloseSymbol = "xmark";
};

ReminderToastModel presentReminderToast(const state::IslandReminder& reminder);
// "green" and "red" give their colours, any other name amber.
Color reminderTint(std::string_view tintName);

}  // namespace velmoran::island
