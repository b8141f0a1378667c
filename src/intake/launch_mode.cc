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
      {"--codex-hook", Kind::hookHelper, "codex"},
      {"--workbuddy-hook", Kind::hookHelper, "workbuddy"},
      {"--antigravity-hook", Kind::hookHelper, "antigravity"},
      {"--deepseek-hook-codex", Kind::hookHelper, "deepseek"},
      {"--workbuddy-fixture", Kind::workBuddyFixture, ""},
  };
  for (const auto& s : kSwitches) {
    if (std::find(arguments.begin(), arguments.end(), s.flag) != arguments.end()) {
      return LaunchMode{s.kind, std::string(s.provider)};
    }
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].substr(0, 2) == "--") return LaunchMode{Kind::exitNow, {}};
  }
  return LaunchMode{Kind::application, {}};
}

}  // namespace velmoran::intake
