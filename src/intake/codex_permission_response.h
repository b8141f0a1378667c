#pragma once

#include <string>

#include "intake/codex_approval_broker.h"

namespace velmoran::intake {

// The reply line Codex reads from the PermissionRequest hook: the only two
// replies the application ever sends. Pure; any thread.
struct CodexPermissionResponse {
  // Compact JSON with sorted keys, without the trailing newline. The deny
  // reply carries the message shown to the user in Codex. Empty only if the
  // JSON writer failed, which these fixed texts never make it do.
  static std::string encoded(CodexApprovalDecision decision);
};

}  // namespace velmoran::intake
