/*
 * Builds the allow or deny reply as a JSON object and serializes it through the canonical writer.
 */
#include "intake/codex_permission_response.h"

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"

namespace velmoran::intake {

std::string CodexPermissionResponse::encoded(CodexApprovalDecision decision) {
  nlohmann::json verdict = {{"behavior", std::string(rawValue(decision))}};
  // An allow reply has no message key; its decision holds the behavior alone.
  if (decision == CodexApprovalDecision::Deny) verdict["message"] = "用户在Velmoran中拒绝了这次请求。";
  const nlohmann::json reply = {
      {"hookSpecificOutput", {{"decision", std::move(verdict)}, {"hookEventName", "PermissionRequest"}}}};
  return CanonicalJson::write(reply).value_or(std::string());
}

}  // namespace velmoran::intake
