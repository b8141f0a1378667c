/*
 * Matches the arguments against a fixed switch table and, only without a hit, looks for other
 * options.
 */
#include "intake/launch_mode.h"

#include <algorithm>

namespace velmoran::intake {

LaunchMode LaunchMode::decide(const std::vector<std::string_view>& arguments) {
  struct Switch {
    std::string_view flag;
    Kind kind;
    std::string_view provider;
  };
  static constexpr Switch kSwitches[] = {
      {"--codex-hook", Kind::HookHelper, "codex"},
      {"--workbuddy-hook", Kind::HookHelper, "workbuddy"},
      {"--antigravity-hook", Kind::HookHelper, "antigravity"},
      {"--deepseek-hook-codex", Kind::HookHelper, "deepseek"},
      {"--workbuddy-fixture", Kind::WorkBuddyFixture, ""},
  };
  // Table order beats argument order: "--workbuddy-hook --codex-hook" runs as "codex".
  for (const auto& s : kSwitches) {
    if (std::find(arguments.begin(), arguments.end(), s.flag) != arguments.end()) {
      return LaunchMode{s.kind, std::string(s.provider)};
    }
  }
  // Starts at 1 to skip the program path. A bare "--" also matches; "-x" does not.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].substr(0, 2) == "--") return LaunchMode{Kind::ExitNow, {}};
  }
  return LaunchMode{Kind::Application, {}};
}

}  // namespace velmoran::intake
