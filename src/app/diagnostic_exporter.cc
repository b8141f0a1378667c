/*
 * Builds a JSON diagnostics report and saves it to a file the user picks. An export is a chain of
 * callbacks: the ledger's sessions, its integrity check, the helper failure summary, then
 * finish(), which reads the remaining values from the store, renders the report through make() and
 * writes it. A failed ledger read or write ends the chain in fail(), which posts a notice.
 * Session, health and failure entries pass a supported-provider filter first, and free text is
 * dropped when it fails its check.
 */
#include "app/diagnostic_exporter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ledger/agent_event_validator.h"
#include "ledger/provider_profile.h"
#include "platform/clock.h"
#include "platform/iso8601.h"
#include "platform/private_files.h"
#include "platform/save_location_chooser.h"
#include "platform/unicode_text.h"
#include "state/app_state.h"

namespace velmoran::app {

namespace {

constexpr std::size_t kMaxSafeTextBytes = 128;
constexpr std::size_t kMaxHealthTextBytes = 256;

// ISO 8601 in UTC with whole seconds: "2025-03-01T08:15:30Z".
std::string wholeSecondDate(Instant instant) {
  // Rounds down to the whole second, also before 1970: the remainder of -1500 is -500, which gives
  // -1000, and the step below makes it -2000.
  std::int64_t millis = instant.millis - instant.millis % 1000;
  if (instant.millis % 1000 < 0) millis -= 1000;
  std::string text = Iso8601::format(Instant::fromMillis(millis));
  const auto dot = text.rfind('.');
  // Cuts from the dot up to but not including the last character, so ".000Z" becomes "Z".
  if (dot != std::string::npos) text.erase(dot, text.size() - 1 - dot);
  return text;
}

}  // namespace

std::optional<std::string> DiagnosticExporter::safe(const std::optional<std::string>& value) {
  // An unsuitable value is refused whole, never shortened, so callers can leave the key out or use
  // a fallback.
  if (!value || !UnicodeText::isSafeLabel(*value, kMaxSafeTextBytes)) return std::nullopt;
  return value;
}

std::string DiagnosticExporter::systemVersion() {
  utsname name{};
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " (" + name.version + ")";
}

std::string DiagnosticExporter::make(const DiagnosticReportInputs& inputs) {
  using ledger::AgentEventValidator;
  // Pointers into `inputs.sessions`, which stays unchanged for the whole call, so sorting moves no
  // session.
  std::vector<const ledger::AgentSession*> kept;
  for (const auto& session : inputs.sessions) {
    if (AgentEventValidator::isSupportedProvider(session.provider)) kept.push_back(&session);
  }
  // Orders by provider, then session ID, so the report does not depend on the order the ledger
  // answered in. Sessions equal in both keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const ledger::AgentSession* a, const ledger::AgentSession* b) {
    if (a->provider != b->provider) return a->provider < b->provider;
    return a->sessionID < b->sessionID;
  });

  // Starts as an explicit array, so that no sessions come out as [] and not as null.
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto* session : kept) {
    nlohmann::json entry = {{"provider", session->provider},
                            {"sessionID", session->sessionID},
                            {"state", std::string(ledger::rawValue(session->state))},
                            {"firstSeenAt", wholeSecondDate(session->firstSeenAt)},
                            {"lastActivityAt", wholeSecondDate(session->lastActivityAt)}};
    if (auto model = safe(session->modelName)) entry["modelName"] = *model;
    if (auto tool = safe(session->lastToolName)) entry["lastToolName"] = *tool;
    sessions.push_back(std::move(entry));
  }

  nlohmann::json health = nlohmann::json::object();
  for (const auto& [provider, text] : inputs.providerHealth) {
    if (!AgentEventValidator::isSupportedProvider(provider)) continue;
    // A text of 256 bytes is kept and one of 257 is left out, with no entry in its place.
    if (text.size() > kMaxHealthTextBytes || UnicodeText::containsControlCharacter(text)) continue;
    health[provider] = text;
  }

  nlohmann::json failures = nlohmann::json::array();
  for (const auto& entry : inputs.helperFailureSummary.entries) {
    if (AgentEventValidator::isSupportedProvider(entry.provider)) failures.push_back(entry.toJson());
  }

  // The status line is the bridge's own text (no paths or titles); what
  // fails the health check is left out like a provider's.
  const std::string& bridgeStatus = inputs.codexDesktopBridgeStatus;
  nlohmann::json bridge = nlohmann::json::object();
  if (bridgeStatus.size() <= kMaxHealthTextBytes && !UnicodeText::containsControlCharacter(bridgeStatus)) {
    bridge["status"] = bridgeStatus;
  }
  const auto& refused = inputs.codexDesktopRefusedFrames;
  nlohmann::json refusedFrames = {{"count", refused.count}};
  // With a count of 0 there is no last frame to describe, so "count" stands alone.
  if (refused.count > 0) {
    refusedFrames["lastBodyBytes"] = refused.lastBodyBytes;
    if (auto code = safe(refused.lastCode)) refusedFrames["lastCode"] = *code;
    if (refused.lastAt) refusedFrames["lastAt"] = wholeSecondDate(*refused.lastAt);
  }
  bridge["refusedFrames"] = std::move(refusedFrames);

  nlohmann::json report = {
      {"schemaVersion", 1},
      {"generatedAt", wholeSecondDate(inputs.generatedAt)},
      {"appVersion", std::string(kAppVersion)},
      // The key keeps the report's established name; the value is this system's.
      {"macOSVersion", systemVersion()},
      // Only the verdict: the check's own text may name tables and pages.
      {"sqliteIntegrity", inputs.sqliteIntegrity == "ok" ? "ok" : "error"},
      {"providerHealth", std::move(health)},
      {"notificationStatus", safe(inputs.notificationStatus).value_or("unknown")},
      {"helperFailureSummary", std::move(failures)},
      {"sessions", std::move(sessions)},
      {"codexDesktopBridge", std::move(bridge)},
  };
  // Each known provider gets its key, so a hook with no entry in the map is reported as false, not
  // left out.
  for (const auto& provider : ledger::kProviderProfiles) {
    const auto it = inputs.hookInstalled.find(std::string(provider.id));
    report[std::string(provider.diagnosticKey)] = it != inputs.hookInstalled.end() && it->second;
  }
  // nlohmann's objects are ordered maps, so keys come out sorted.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

DiagnosticExporter::DiagnosticExporter(
    state::AppState& store, SaveLocationChooser& chooser, const Clock& clock,
    std::function<void(std::function<void(intake::HelperFailureSummary)>)> readHelperFailures)
    : store_(store), chooser_(chooser), clock_(clock), readHelperFailures_(std::move(readHelperFailures)) {}

DiagnosticExporter::~DiagnosticExporter() = default;

void DiagnosticExporter::fail(const std::string& description) {
  store_.setBackendNotice("导出诊断失败：" + description);
}

void DiagnosticExporter::exportDiagnostics() {
  if (!ledger_) {
    store_.setBackendNotice("本地状态服务尚未就绪，暂时无法导出诊断");
    return;
  }
  // A copy, captured by the first callback too, so the integrity check still has its function if
  // setLedger() replaces or clears the ledger meanwhile.
  const DiagnosticLedger ledger = *ledger_;
  // Expires with the exporter, which holds the only lasting reference. Each callback tests it
  // before touching a member, since an answer may come after destruction.
  std::weak_ptr<bool> alive = alive_;
  ledger.sessions([this, alive, ledger](Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions) {
    if (!alive.lock()) return;
    if (!sessions.ok()) return fail(sessions.error().description());
    // Shared because the later callbacks are copyable std::function objects that all fill the same
    // inputs.
    auto inputs = std::make_shared<DiagnosticReportInputs>();
    inputs->sessions = std::move(sessions).value();
    ledger.integrityCheck([this, alive, inputs](Result<std::string, ledger::StoreError> integrity) {
      if (!alive.lock()) return;
      // Only a check that could not run stops the export. An answer other than "ok" goes on and is
      // reported as "error".
      if (!integrity.ok()) return fail(integrity.error().description());
      inputs->sqliteIntegrity = std::move(integrity).value();
      const auto gathered = [this, alive, inputs](intake::HelperFailureSummary summary) {
        if (!alive.lock()) return;
        inputs->helperFailureSummary = std::move(summary);
        // Empties the shared inputs, so this step relies on being answered once.
        finish(std::move(*inputs));
      };
      // Without a reader the export still completes, with an empty summary.
      if (readHelperFailures_) {
        readHelperFailures_(gathered);
      } else {
        gathered(intake::HelperFailureSummary::empty());
      }
    });
  });
}

// Last step, on the main thread: the store is read here, after the ledger has answered, so its
// values are as fresh as `generatedAt`.
void DiagnosticExporter::finish(DiagnosticReportInputs inputs) {
  const auto& connections = store_.connections();
  for (const auto& provider : ledger::kProviderProfiles) {
    inputs.hookInstalled[std::string(provider.id)] = connections.installed(provider.id).get();
  }
  inputs.providerHealth = connections.providerHealth().get();
  inputs.notificationStatus = store_.reminders().systemNotificationStatus().get();
  inputs.codexDesktopBridgeStatus = store_.interactions().codexDesktopIPCStatus().get();
  inputs.codexDesktopRefusedFrames = store_.interactions().codexDesktopIPCRefusedFrames().get();
  inputs.generatedAt = clock_.now();
  // Rendered before the user is asked, so time spent choosing a location changes neither the
  // content nor its date.
  const std::string bytes = make(inputs);

  const auto location = chooser_.chooseSaveLocation(std::string(kProposedFileName), "application/json");
  // Nothing has been written or announced yet, so a cancelled choice can simply return.
  if (!location || location->empty()) return;
  auto written = PrivateFiles::writeAtomically(*location, bytes, 0600);
  if (!written.ok()) return fail(written.error().description());
  store_.setBackendNotice("诊断文件已导出；不含项目名称、提示词、命令或工具输出");
}

}  // namespace velmoran::app
