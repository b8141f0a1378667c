#include "intake/hook_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "intake/antigravity_hook_projector.h"
#include "intake/approval_timing.h"
#include "intake/codex_hook_projector.h"
#include "intake/codex_permission_response.h"
#include "intake/deepseek_hook_projector.h"
#include "intake/helper_failure_log.h"
#include "intake/hook_stdin_reader.h"
#include "intake/unix_socket_client.h"
#include "intake/unix_socket_limits.h"
#include "intake/workbuddy_hook_projector.h"
#include "intake/workbuddy_projector.h"
#include "ledger/provider_profile.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace velmoran::intake {

namespace {

constexpr std::string_view kUnknownHook = "unknown";
constexpr std::string_view kCodexAcknowledgement = "{\"continue\":true}\n";

// The agent reads what it can; a closed or full pipe is its business, and
// SIGPIPE is ignored by the process entry, so a failed write only returns.
void writeOut(int fd, std::string_view bytes) {
  (void)writeAll(fd, bytes);
}

struct Run {
  std::string_view provider;
  const HookHelper::Environment& environment;
  std::string hook;

  void log(std::string_view code) const {
    // Nothing can be reported about a failed log line; the agent must not
    // be held up for it.
    (void)HelperFailureLog::append(provider, hook, code, HelperFailureLog::filePath(environment.paths),
                                   environment.clock.now());
  }
  void logSocketFailure(const UnixSocketError& error) const {
    log("socket_unavailable:" + std::to_string(HelperFailureLog::socketErrorCode(error)));
  }
};

std::string_view codexAcknowledgement(std::string_view input) {
  return CodexHookProjector::requiresJSONAcknowledgement(input) ? kCodexAcknowledgement : std::string_view();
}

std::string_view workBuddyAcknowledgement(std::string_view) { return WorkBuddyHookProjector::kAcknowledgement; }

bool nothingIgnored(std::string_view) { return false; }

// Each tool's side of a hook call, by the id of its profile.
struct HookHandling {
  std::string_view provider;
  std::optional<ledger::NormalizedEvent> (*project)(std::string_view input, Instant now);
  // The bytes the agent expects after the call; empty when it expects nothing.
  std::string_view (*acknowledgement)(std::string_view input);
  // A call that carries nothing for us: acknowledged, never sent.
  bool (*ignored)(std::string_view input);
};

constexpr HookHandling kCodexHandling{"codex", CodexHookProjector::project, codexAcknowledgement, nothingIgnored};
constexpr HookHandling kHandlings[] = {
    kCodexHandling,
    {"workbuddy", WorkBuddyHookProjector::project, workBuddyAcknowledgement,
     WorkBuddyHookProjector::isIgnoredNotification},
    {"antigravity", AntigravityHookProjector::project, AntigravityHookProjector::acknowledgementJSON, nothingIgnored},
    {"deepseek", DeepSeekHookProjector::project, codexAcknowledgement, nothingIgnored},
};
static_assert(std::size(kHandlings) == std::size(ledger::kProviderProfiles));

// Any other switch that reached here is Codex's.
const HookHandling& handlingOf(std::string_view provider) {
  for (const HookHandling& handling : kHandlings) {
    if (handling.provider == provider) return handling;
  }
  return kCodexHandling;
}

}  // namespace

HookHelper::Environment HookHelper::Environment::current() {
  return Environment{0, 1, AppPaths::current(), SystemClock::shared()};
}

void HookHelper::guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

std::string_view HookHelper::acknowledgement(std::string_view provider, std::string_view input) {
  return handlingOf(provider).acknowledgement(input);
}

bool HookHelper::isPermissionReply(std::string_view reply) {
  return reply == CodexPermissionResponse::encoded(CodexApprovalDecision::Allow) ||
         reply == CodexPermissionResponse::encoded(CodexApprovalDecision::Deny);
}

void HookHelper::runHook(std::string_view provider, const Environment& environment) {
  const auto input = HookStdinReader::read(environment.input, kMaxSocketMessageBytes);
  Run run{provider, environment, HookStdinReader::hookEventName(input.bytes).value_or(std::string(kUnknownHook))};
  const auto acknowledge = [&] { writeOut(environment.output, acknowledgement(provider, input.bytes)); };

  if (input.truncated) {
    run.log("input_too_large");
    acknowledge();
    return;
  }
  const HookHandling& handling = handlingOf(provider);
  if (handling.ignored(input.bytes)) {
    acknowledge();
    return;
  }
  const auto event = handling.project(input.bytes, environment.clock.now());
  const auto line = event ? event->encoded() : std::nullopt;
  if (!line) {
    run.log("projection_failed");
    acknowledge();
    return;
  }
  const std::string socketPath = environment.paths.socketPath();

  if (event->type == ledger::AgentEventType::ApprovalRequested) {
    // Codex waits for the user's decision on our standard output; no
    // acknowledgement is written on this path.
    auto reply = UnixSocketClient::exchange(*line, socketPath, ApprovalTiming::helperExchangeTimeout);
    if (!reply.ok()) {
      run.logSocketFailure(reply.error());
      return;
    }
    if (!reply->has_value() || !isPermissionReply(**reply)) {
      run.log(*HookFailurePolicy::approvalNoResponseCode(false));
      return;
    }
    writeOut(environment.output, **reply + "\n");
    return;
  }
  if (auto sent = UnixSocketClient::send(*line, socketPath); !sent.ok()) run.logSocketFailure(sent.error());
  acknowledge();
}

void HookHelper::runWorkBuddyFixture(const Environment& environment) {
  const auto input = HookStdinReader::read(environment.input, kMaxSocketMessageBytes);
  Run run{"workbuddy", environment, HookStdinReader::hookEventName(input.bytes).value_or(std::string(kUnknownHook))};
  if (input.truncated) {
    run.log("input_too_large");
    return;
  }
  const Instant now = environment.clock.now();
  auto event = WorkBuddyProjector::projectPermissionRequest(input.bytes, now);
  if (!event) event = WorkBuddyProjector::projectTask(input.bytes, now);
  const auto line = event ? event->encoded() : std::nullopt;
  if (!line) {
    run.log("projection_failed");
    return;
  }
  // Also a permission request is only delivered: the fixture never waits.
  if (auto sent = UnixSocketClient::send(*line, environment.paths.socketPath()); !sent.ok()) {
    run.logSocketFailure(sent.error());
  }
}

}  // namespace velmoran::intake
