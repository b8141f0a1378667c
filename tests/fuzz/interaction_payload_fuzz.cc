// Feeds arbitrary bytes to the ledger's reading of a stored interaction
// request, through a real ledger file: as the payload a damaged or foreign
// row holds, and as the tool name an approval is asked for. An allowed
// approval is confirmed by its tool starting exactly when the stored
// payload is an object of texts naming that tool, and a tool name the
// ledger stores itself always reads back, or allowed commands would stay
// unconfirmed.
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_scratch.h"
#include "ledger/sqlite_store.h"

namespace {

using velmoran::Instant;
using velmoran::ledger::AgentEventType;
using velmoran::ledger::NormalizedEvent;
using velmoran::ledger::SQLiteStore;
using Payload = std::map<std::string, std::string>;

void require(bool condition) {
  if (!condition) std::abort();
}

std::string databasePath() { return velmoran::fuzz_scratch::folder() + "/ledger/companion.sqlite"; }

// One store for the run; every input works in sessions of its own.
SQLiteStore& store() {
  static SQLiteStore* const opened = [] {
    velmoran::ledger::SQLiteStoreOptions options;
    options.databasePath = databasePath();
    auto made = SQLiteStore::open(options);
    require(made.ok() && made.value()->mode() == SQLiteStore::Mode::ReadWrite);
    return std::move(made).value().release();
  }();
  return *opened;
}

// The file behind the store's back, for damaging a row.
sqlite3* raw() {
  static sqlite3* const db = [] {
    store();
    sqlite3* made = nullptr;
    require(sqlite3_open_v2(databasePath().c_str(), &made, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    sqlite3_busy_timeout(made, 2000);
    return made;
  }();
  return db;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Applies an event of the session; false when the ledger refuses it.
bool apply(const std::string& sessionID, AgentEventType type, Payload payload) {
  static std::int64_t sequence = 0;
  NormalizedEvent e;
  e.provider = "codex";
  e.source = "hook";
  e.sessionID = sessionID;
  e.type = type;
  e.occurredAt = Instant::fromMillis(nowMillis());
  e.payload = std::move(payload);
  e.payloadDigest = NormalizedEvent::digest(e.payload);
  e.eventID = "fuzz-event-" + std::to_string(++sequence);
  return store().apply(e).ok();
}

std::string newID(const char* kind) {
  static std::int64_t sequence = 0;
  return std::string("fuzz-") + kind + "-" + std::to_string(++sequence);
}

// An approval for `toolName` asked and allowed; false when the ledger
// refuses the event.
bool allowedApproval(const std::string& sessionID, const std::string& requestID, const std::string& toolName) {
  require(apply(sessionID, AgentEventType::SessionStarted, {}));
  if (!apply(sessionID, AgentEventType::ApprovalRequested, {{"request_id", requestID}, {"tool_name", toolName}})) {
    return false;
  }
  const auto recorded = store().recordApprovalAttempt("codex", sessionID, requestID, true);
  require(recorded.ok() && recorded.value());
  return true;
}

bool confirmed(const std::string& requestID) {
  const auto audit = store().interactionAudit(requestID);
  require(audit.ok() && audit.value());
  return audit.value()->requestState == "confirmed";
}

// An object of texts whose "tool_name" is `toolName`.
bool names(std::string_view payload, std::string_view toolName) {
  const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return false;
  }
  const auto found = value.find("tool_name");
  return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == toolName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a stored payload.
  const std::string sessionID = newID("session");
  const std::string requestID = newID("request");
  require(allowedApproval(sessionID, requestID, "Bash"));
  const auto stored = store().storedInteractionPayloadJSON(requestID);
  require(stored.ok() && stored.value() && names(*stored.value(), "Bash"));
  sqlite3_stmt* update = nullptr;
  require(sqlite3_prepare_v2(raw(), "UPDATE interaction_requests SET payload_json = ? WHERE request_id = ?", -1,
                             &update, nullptr) == SQLITE_OK);
  sqlite3_bind_text(update, 1, input.data(), static_cast<int>(input.size()), SQLITE_STATIC);
  sqlite3_bind_text(update, 2, requestID.data(), static_cast<int>(requestID.size()), SQLITE_STATIC);
  require(sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(raw()) == 1);
  sqlite3_finalize(update);
  require(store().storedInteractionPayloadJSON(requestID).value() == input);
  require(apply(sessionID, AgentEventType::ToolStarted, {{"tool_name", "Bash"}}));
  require(confirmed(requestID) == names(input, "Bash"));

  // The input as the tool name, when an event may carry it.
  const std::string toolSession = newID("session");
  const std::string toolRequest = newID("request");
  const std::string toolName(input);
  if (!allowedApproval(toolSession, toolRequest, toolName)) return 0;
  require(apply(toolSession, AgentEventType::ToolStarted, {{"tool_name", toolName}}));
  require(confirmed(toolRequest));
  return 0;
}
