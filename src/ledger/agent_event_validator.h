#pragma once

#include <array>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/result.h"

namespace velmoran::ledger {

// Why an event may not enter. The cases carry no text of their own; the
// shell shows them by name (caseName). Other ledger checks reuse
// InvalidIdentity for unsafe identifiers.
enum class AgentEventValidationError {
  UnsupportedVersion,
  InvalidIdentity,
  InvalidDigest,
  InvalidPayload,
};

std::string_view caseName(AgentEventValidationError error);

// Decides whether a NormalizedEvent may enter the system. Projectors run it on
// what they built and the receiving side runs it again before storing, so the
// ledger never sees control characters, oversized identifiers or payload keys
// off the allow-list (prompts, commands and tool output stay out).
// Stateless; any thread.
struct AgentEventValidator {
  // The system's one list of provider identifiers; everything that filters by
  // provider asks here.
  static constexpr std::array<std::string_view, 4> kSupportedProviders = {
      "codex", "workbuddy", "antigravity", "deepseek"};
  static bool isSupportedProvider(std::string_view provider);
  // The project name and working-directory digest an event may carry; those
  // who copy stored values into an event leave out what would fail here.
  static bool isValidProjectName(std::string_view name);
  static bool isValidCwdDigest(std::string_view digest);

  // Nothing when every rule holds, else the first failure in this order:
  // version, identity, digest, payload and remaining fields.
  [[nodiscard]] static Result<void, AgentEventValidationError> validate(const NormalizedEvent& event);

  static constexpr std::size_t kMaxSourceBytes = 128;
  static constexpr std::size_t kMaxIdentifierBytes = 160;
  static constexpr std::size_t kMaxPayloadEntries = 8;
  static constexpr std::size_t kMaxPayloadValueBytes = 256;
  static constexpr std::size_t kMaxProjectNameBytes = 128;
};

}  // namespace velmoran::ledger
