#pragma once

#include <string>

#include "island/color.h"
#include "state/task_card.h"

namespace velmoran::island {

// The card that stands for the hidden demo task. Pure; main thread.
struct HiddenTaskCardModel {
  std::string title = "任务已收起";
  std::string taskTitle;    // one line, elided
  Color statusColor;        // the dot and the progress bar
  std::string statusTitle;  // "工作中"
  std::string note = "隐藏不会停止原工具任务";
  bool showsProgress = true;  // only outside live mode
  double progress = 0;        // 0 to 1
};

HiddenTaskCardModel presentHiddenTaskCard(const state::TaskCard& task, bool isLiveMode);

}  // namespace velmoran::island
