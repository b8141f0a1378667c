/*
 * Turns a connect or disconnect press into blocking file work on the background queue, followed by
 * state updates on the main thread. A table pairs each tool's id with plain function pointers, and
 * differing service results are reduced to one Outcome that the main thread can report without
 * touching files. start() must run first for the flags to reflect the disk: it probes the table,
 * and presses made meanwhile are parked and replayed through the same request path. The store's
 * connecting flag keeps a second request for a tool from overlapping the first.
 */
#include "backend/connector_actions.h"

#include <array>
#include <type_traits>
#include <utility>

#include "connectors/antigravity_connector_service.h"
#include "connectors/codex_connector_service.h"
#include "connectors/deepseek_hook_service.h"
#include "connectors/workbuddy_connector_service.h"
#include "ledger/provider_profile.h"
#include "platform/scheduler.h"
#include "platform/system_log.h"
#include "platform/serial_executor.h"
#include "state/app_state.h"

namespace velmoran::backend {

using connectors::AntigravityConnectorService;
using connectors::CodexConnectorService;
using connectors::ConnectorError;
using connectors::DeepSeekHookService;
using connectors::WorkBuddyConnectorService;
using ledger::ConnectorNotice;
using ledger::ProviderProfile;

namespace {

// What a request gives back: whether files changed and the backup's file
// name if one was made, or the error's text. After a failure the tool is
// probed in the same background step where its profile asks for it, so the
// main thread never reads the tools' files.
struct Outcome {
  std::optional<std::string> backupName;
  bool changed = false;
  std::optional<std::string> error;
  // Meaningful only when error is set and the profile asks for a probe; otherwise it stays false
  // and says nothing about the tool.
  bool connectedAfterFailure = false;
};

std::string fileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Services report success in different shapes, so the branch is picked at compile time from the
// result type. A type matching neither success branch would still compile and report a success
// that changed nothing.
template <typename ServiceResult>
Outcome outcomeOf(const ServiceResult& result) {
  Outcome outcome;
  if (!result.ok()) {
    outcome.error = result.error().description();
    // The user reads the description; the cause behind it (a link, a FIFO,
    // nesting too deep, the parser's words) goes to the log.
    if constexpr (requires { result.error().detail(); }) {
      SystemLog::error("Velmoran: " + result.error().detail());
    }
  } else if constexpr (std::is_same_v<ServiceResult, Result<bool, ConnectorError>>) {
    // This shape has no backup to name, so a true result gives changed with backupName empty.
    outcome.changed = *result;
  } else if constexpr (std::is_same_v<ServiceResult, Result<std::optional<std::string>, ConnectorError>>) {
    // A backup is made only of a file about to change.
    outcome.changed = result->has_value();
    if (*result) outcome.backupName = fileName(**result);
  }
  return outcome;
}

// A tool's connector service, by the id of its profile. Blocking; run on
// the background queue only.
struct ConnectorService {
  std::string_view provider;
  bool (*isConnected)();
  Outcome (*connect)(const std::optional<std::string>& executablePath);
  Outcome (*disconnect)();
};

template <typename Service>
constexpr ConnectorService serviceOf(std::string_view provider) {
  // The lambdas capture nothing, which lets them convert to the plain function pointers of
  // ConnectorService and keeps the table constexpr.
  return {provider, &Service::isConnected,
          [](const std::optional<std::string>& executablePath) { return outcomeOf(Service::connect(executablePath)); },
          [] { return outcomeOf(Service::disconnect()); }};
}

constexpr ConnectorService kServices[] = {
    serviceOf<CodexConnectorService>("codex"),
    serviceOf<WorkBuddyConnectorService>("workbuddy"),
    serviceOf<AntigravityConnectorService>("antigravity"),
    serviceOf<DeepSeekHookService>("deepseek"),
};
// Compares only the number of rows. An id that differs from its profile's still compiles, and
// request() then ignores presses for that tool.
static_assert(std::size(kServices) == std::size(ledger::kProviderProfiles));

const ConnectorService* serviceFor(std::string_view provider) {
  for (const ConnectorService& service : kServices) {
    if (service.provider == provider) return &service;
  }
  return nullptr;
}

// A change with backup "config.bak" reads lead + changed + "config.bak" + tail; a change without a
// backup leaves the name out, and no change reads lead + unchanged + tail.
std::string noticeOf(const ConnectorNotice& notice, const Outcome& outcome) {
  std::string text(notice.lead);
  if (outcome.changed) {
    text += notice.changed;
    text += outcome.backupName.value_or("");
  } else {
    text += notice.unchanged;
  }
  return text += notice.tail;
}

}  // namespace

ConnectorActions::ConnectorActions(state::AppState& store, Scheduler& mainThread, TaskQueue& background,
                                   Hooks hooks)
    : store_(store),
      mainThread_(mainThread),
      background_(background),
      hooks_(std::move(hooks)),
      self_(std::make_shared<ConnectorActions*>(this)) {}

ConnectorActions::~ConnectorActions() = default;

// Work runs on the background queue and must not touch this object, which may be destroyed
// meanwhile. Apply runs on the main thread, where the object is also destroyed, so it cannot
// vanish between the lock and the end of apply.
template <typename Work, typename Apply>
void ConnectorActions::runInBackground(Work work, Apply apply) {
  std::weak_ptr<ConnectorActions*> self = self_;
  // Copied out as a pointer because the task may run after this object is gone, when reading
  // mainThread_ through it would be invalid.
  Scheduler* mainThread = &mainThread_;
  background_.post([self, mainThread, work = std::move(work), apply = std::move(apply)]() mutable {
    auto outcome = work();
    mainThread->post([self, apply = std::move(apply), outcome = std::move(outcome)]() mutable {
      if (const auto alive = self.lock()) apply(**alive, std::move(outcome));
    });
  });
}

void ConnectorActions::start() {
  probing_ = true;
  using Probes = std::array<bool, std::size(kServices)>;
  runInBackground(
      [] {
        Probes found{};
        for (std::size_t i = 0; i < found.size(); ++i) found[i] = kServices[i].isConnected();
        return found;
      },
      [](ConnectorActions& actions, Probes found) {
        auto& connections = actions.store_.connections();
        for (std::size_t i = 0; i < found.size(); ++i) connections.setInstalled(kServices[i].provider, found[i], false);
        // Cleared before the replay below; otherwise request() would park each press again instead
        // of running it.
        actions.probing_ = false;
        actions.ready_ = true;
        // The exchange empties waiting_ first, so the loop walks its own list and not a member
        // that request() can modify.
        for (const auto& [provider, connect] : std::exchange(actions.waiting_, {})) actions.request(provider, connect);
      });
}

void ConnectorActions::connect(std::string_view provider) { request(provider, true); }

void ConnectorActions::disconnect(std::string_view provider) { request(provider, false); }

void ConnectorActions::request(std::string_view provider, bool connect) {
  const ProviderProfile* profile = ProviderProfile::find(provider);
  const ConnectorService* service = serviceFor(provider);
  if (profile == nullptr || service == nullptr) return;
  if (probing_) {
    // The newest press replaces the older one and moves to the end: connect codex, connect
    // deepseek, disconnect codex leaves connect deepseek, then disconnect codex.
    std::erase_if(waiting_, [provider](const auto& press) { return press.first == provider; });
    waiting_.emplace_back(provider, connect);
    return;
  }
  auto& connections = store_.connections();
  // The flag is set below before the work is posted and cleared only when the outcome is applied,
  // so it covers the whole time a request is queued or running.
  if (connections.connecting(provider).get()) return;
  if (profile->showsConnecting) {
    // Passes the current installed value back, so the tool keeps showing its old state until the
    // outcome is known.
    connections.setInstalled(provider, connections.installed(provider).get(), true);
  } else {
    connections.setConnecting(provider, true);
  }
  std::optional<std::string> executable;
  // Asked here on the main thread, before the work is queued. Without the hook, connect receives
  // an empty optional.
  if (connect && hooks_.executablePath) executable = hooks_.executablePath();
  // The callbacks use service, which points into the static table, and profile->id instead of
  // provider, whose characters belong to the caller and may be gone by then.
  runInBackground(
      [service, connect, executable, probe = profile->probesAfterFailure] {
        Outcome outcome = connect ? service->connect(executable) : service->disconnect();
        if (outcome.error && probe) outcome.connectedAfterFailure = service->isConnected();
        return outcome;
      },
      [profile, connect](ConnectorActions& actions, Outcome outcome) {
        auto& store = actions.store_;
        auto& tools = store.connections();
        const ConnectorNotice& notice = connect ? profile->connected : profile->disconnected;
        if (outcome.error) {
          std::string message = std::string(notice.failed) + *outcome.error;
          // Without a probe the installed flag stays as it was.
          if (profile->probesAfterFailure) {
            // A failed request may still have left the tool connected, so the flag comes from the
            // probe and not from what was asked.
            tools.setInstalled(profile->id, outcome.connectedAfterFailure, false, std::move(message));
          } else {
            store.setBackendNotice(std::move(message));
          }
          tools.setProviderHealth(std::string(profile->id),
                              (connect ? "连接失败：" : "断开失败：") + *outcome.error);
        } else {
          // On success the wanted state is the new state: true after a connect, false after a
          // disconnect, even when no file had to change.
          tools.setInstalled(profile->id, connect, false, noticeOf(notice, outcome));
        }
        // Needed on every path: a failure without a probe never reaches setInstalled, and a flag
        // left on would make request() ignore later presses for this tool.
        tools.setConnecting(profile->id, false);
        if (connect && !outcome.error && actions.hooks_.syncCatalog) actions.hooks_.syncCatalog(profile->id);
      });
}

}  // namespace velmoran::backend
