#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/helper_failure_summary.h"
#include "ledger/agent_session.h"
#include "ledger/store_error.h"
#include "platform/instant.h"
#include "platform/result.h"
#include "state/codex_desktop_question.h"

namespace velmoran {
class Clock;
class SaveLocationChooser;
}  // namespace velmoran

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// Everything one diagnostics report is made from.
struct DiagnosticReportInputs {
  std::vector<ledger::AgentSession> sessions;
  std::string sqliteIntegrity;  // the ledger's integrity-check answer
  std::map<std::string, bool> hookInstalled;  // by provider; a missing one is not installed
  std::map<std::string, std::string> providerHealth;
  std::string notificationStatus;
  intake::HelperFailureSummary helperFailureSummary;
  // The Codex Desktop bridge: its status line and the frames it refused.
  std::string codexDesktopBridgeStatus;
  state::CodexDesktopRefusedFrames codexDesktopRefusedFrames;
  Instant generatedAt;
};

// The two ledger reads an export needs, each answering once on the main thread.
struct DiagnosticLedger {
  std::function<void(std::function<void(Result<std::vector<ledger::AgentSession>, ledger::StoreError>)>)> sessions;
  std::function<void(std::function<void(Result<std::string, ledger::StoreError>)>)> integrityCheck;
};

// The diagnostics report: the local service's health without project names,
// titles, prompts, commands or tool output, saved where the user chooses.
// make() is pure (any thread); the exporter lives on the main thread and
// borrows the store, the chooser and the clock, which outlive it.
class DiagnosticExporter {
 public:
  static constexpr std::string_view kProposedFileName = "Velmoran-Diagnostics.json";
  static constexpr std::string_view kAppVersion = "0.1.0";

  // One pretty-printed JSON object, keys sorted, instants as ISO 8601 text
  // without fractional seconds; absent optional session fields are left out.
  static std::string make(const DiagnosticReportInputs& inputs);
  // Present, not empty, at most 128 UTF-8 bytes and free of control characters.
  static std::optional<std::string> safe(const std::optional<std::string>& value);
  // The operating system, as "Linux 6.1.0-18-amd64 (#1 SMP …)".
  static std::string systemVersion();

  // `readHelperFailures` reads the helper failure log off the main thread
  // and answers on it.
  DiagnosticExporter(state::AppState& store, SaveLocationChooser& chooser, const Clock& clock,
                     std::function<void(std::function<void(intake::HelperFailureSummary)>)> readHelperFailures);
  ~DiagnosticExporter();
  DiagnosticExporter(const DiagnosticExporter&) = delete;
  DiagnosticExporter& operator=(const DiagnosticExporter&) = delete;

  // The ledger once the backend has opened it; none before.
  void setLedger(std::optional<DiagnosticLedger> ledger) { ledger_ = std::move(ledger); }

  // Gathers the inputs, asks where to save and writes the file (0600,
  // atomically). The outcome is a backend notice; a cancelled choice is silent.
  void exportDiagnostics();

 private:
  void finish(DiagnosticReportInputs inputs);
  void fail(const std::string& description);

  state::AppState& store_;
  SaveLocationChooser& chooser_;
  const Clock& clock_;
  std::function<void(std::function<void(intake::HelperFailureSummary)>)> readHelperFailures_;
  std::optional<DiagnosticLedger> ledger_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
