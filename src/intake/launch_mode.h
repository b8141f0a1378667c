#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmoran::intake {

// What this process is to be, decided from its arguments alone before
// anything else is built. Helper switches are looked for in a fixed order
// anywhere in the list (the program path included); otherwise any later
// argument that begins with "--" ends the process. Pure; main thread.
struct LaunchMode {
  enum class Kind { HookHelper, WorkBuddyFixture, ExitNow, Application };
  Kind kind = Kind::Application;
  std::string provider;  // for HookHelper: "codex", "workbuddy", "antigravity" or "deepseek"

  static LaunchMode decide(const std::vector<std::string_view>& arguments);
};

}  // namespace velmoran::intake
