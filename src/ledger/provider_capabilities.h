#pragma once

#include <optional>
#include <string_view>

namespace velmoran::ledger {

// What the system can learn from each supported tool. Fixed knowledge: the
// ledger asks it before recording an approval attempt, the state object when
// it builds cards. A value; any thread.
struct ProviderCapabilities {
  std::string_view provider;
  bool sessions = false;
  bool toolEvents = false;
  bool failures = false;
  bool subagents = false;
  bool approvals = false;        // one-time approvals can be answered from the island
  bool modelQuestions = false;
  bool mcpElicitation = false;
  bool quotaRead = false;

  static const ProviderCapabilities codex;
  static const ProviderCapabilities workbuddy;
  static const ProviderCapabilities antigravity;
  static const ProviderCapabilities deepseek;

  // The row whose provider equals `provider` exactly; none for any other text.
  static std::optional<ProviderCapabilities> forProvider(std::string_view provider);

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// Constant-initialised: the hook helper links this library and must run no
// constructors at start-up.
inline constexpr ProviderCapabilities ProviderCapabilities::codex{"codex", true, true, true, true, true, false, false, true};
inline constexpr ProviderCapabilities ProviderCapabilities::workbuddy{"workbuddy", true, false, true, false, false, true, false, false};
inline constexpr ProviderCapabilities ProviderCapabilities::antigravity{"antigravity", true, true, true, true, false, false, false, false};
inline constexpr ProviderCapabilities ProviderCapabilities::deepseek{"deepseek", true, true, false, false, false, false, false, false};

inline std::optional<ProviderCapabilities> ProviderCapabilities::forProvider(std::string_view provider) {
  for (const ProviderCapabilities* row : {&codex, &workbuddy, &antigravity, &deepseek}) {
    if (row->provider == provider) return *row;
  }
  return std::nullopt;
}

}  // namespace velmoran::ledger
