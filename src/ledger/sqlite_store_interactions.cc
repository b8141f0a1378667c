// The interaction audit: requests from events, the user's attempts, their
// confirmation or end. Stores identifiers, digests, the tool name and
// statuses only; never a question, command or answer.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "ledger/provider_capabilities.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"
#include "platform/canonical_json.h"

namespace velmoran::ledger {

namespace {

// Longest error code that markInteractionUnconfirmed accepts. The codes handed to
// closeOpenInteractions are literals in this file and do not pass through this check.
constexpr std::size_t kMaxErrorCodeBytes = 80;
// Serves twice: a question event is recorded only when its source equals this text, and the same
// text is then stored in the request's payload.
constexpr std::string_view kCodexDesktopSource = "codex_desktop_ipc";

// A request row starts as available, becomes submitted together with its attempt, and ends as
// confirmed or unconfirmed; one that nobody submitted ends as expired. OR IGNORE matters for
// repeated events: a row that conflicts with a stored one is dropped, so a request that is already
// submitted is not set back to available.
constexpr const char* kInsertRequest =
    "INSERT OR IGNORE INTO interaction_requests (request_id, provider_id, session_id, kind, payload_json, state, "
    "created_at, expires_at) VALUES (?, ?, ?, ?, ?, 'available', ?, NULL)";

// The attempt starts as pending with no error code. The confirm and unconfirm statements below
// later overwrite status, provider_confirmation and error_code together, so the three columns stay
// in step.
constexpr const char* kInsertAttempt =
    "INSERT INTO interaction_attempts (attempt_id, request_id, nonce, submitted_at, status, provider_confirmation, "
    "error_code) VALUES (?, ?, ?, ?, ?, 'pending', NULL)";

// Finds requests in one session that still wait for proof that an allowed tool ran. The EXISTS
// test keeps out requests whose attempt was a denial, since a tool event must not confirm those.
constexpr const char* kSelectSubmittedAllowOnce =
    "SELECT r.request_id, r.payload_json FROM interaction_requests r WHERE r.provider_id = ? AND r.session_id = ? "
    "AND r.state = 'submitted' AND EXISTS (SELECT 1 FROM interaction_attempts a WHERE a.request_id = r.request_id "
    "AND a.status = 'submitted_allow_once')";
// The status test limits this to attempts still waiting; one already marked unconfirmed keeps that
// outcome and its error code.
constexpr const char* kConfirmAllowOnceAttempts =
    "UPDATE interaction_attempts SET status = 'confirmed_allow_once', provider_confirmation = 'confirmed', "
    "error_code = NULL WHERE request_id = ? AND status = 'submitted_allow_once'";
constexpr const char* kConfirmSubmittedRequest =
    "UPDATE interaction_requests SET state = 'confirmed' WHERE request_id = ? AND state = 'submitted'";

// A submitted attempt that can no longer be confirmed becomes the matching
// unconfirmed status; there is no confirmed deny, so deny-once ends here too.
constexpr const char* kUnconfirmSessionAttempts =
    "UPDATE interaction_attempts SET status = CASE status WHEN 'submitted_allow_once' THEN 'unconfirmed_allow_once' "
    "WHEN 'submitted_deny_once' THEN 'unconfirmed_deny_once' ELSE 'unconfirmed_answer' END, "
    "provider_confirmation = 'unconfirmed', error_code = ? "
    "WHERE status IN ('submitted_allow_once','submitted_deny_once','submitted_answer') "
    "AND request_id IN (SELECT request_id FROM interaction_requests WHERE provider_id = ? AND session_id = ?)";
// CASE separates the two ways of ending: a request still available was never submitted and
// expires, while a submitted one becomes unconfirmed. Confirmed requests fall outside the WHERE
// clause and keep their state.
constexpr const char* kEndSessionRequests =
    "UPDATE interaction_requests SET state = CASE state WHEN 'available' THEN 'expired' ELSE 'unconfirmed' END "
    "WHERE provider_id = ? AND session_id = ? AND state IN ('available','submitted')";

// The same mapping as for a whole session, limited to one request key. The error code is the first
// placeholder because SET comes before WHERE, so it must be bound before the request id.
constexpr const char* kUnconfirmRequestAttempts =
    "UPDATE interaction_attempts SET status = CASE status WHEN 'submitted_allow_once' THEN 'unconfirmed_allow_once' "
    "WHEN 'submitted_deny_once' THEN 'unconfirmed_deny_once' ELSE 'unconfirmed_answer' END, "
    "provider_confirmation = 'unconfirmed', error_code = ? "
    "WHERE status IN ('submitted_allow_once','submitted_deny_once','submitted_answer') AND request_id = ?";
constexpr const char* kEndRequest =
    "UPDATE interaction_requests SET state = CASE state WHEN 'available' THEN 'expired' ELSE 'unconfirmed' END "
    "WHERE request_id = ? AND state IN ('available','submitted')";

// The test on state = 'available' is what stops a second submission: once the first has moved the
// row to submitted, this statement changes no row and recordAttempt records nothing. Provider and
// session must match too, so an id from another session has no effect.
constexpr const char* kSubmitApproval =
    "UPDATE interaction_requests SET state = 'submitted' WHERE request_id = ? AND provider_id = ? "
    "AND session_id = ? AND kind = 'approval' AND state = 'available'";
// The provider is fixed in the text, so only the request key and the session are bound, in that
// order. The key must be the one built by codexDesktopRequestKey, not the bare request id.
constexpr const char* kSubmitCodexQuestion =
    "UPDATE interaction_requests SET state = 'submitted' WHERE request_id = ? AND session_id = ? "
    "AND provider_id = 'codex' AND kind = 'question' AND state = 'available'";

// Touches submitted answers only, so a confirmation that arrives after the attempt was marked
// unconfirmed changes nothing.
constexpr const char* kConfirmAnswerAttempts =
    "UPDATE interaction_attempts SET status = 'confirmed_answer', provider_confirmation = 'confirmed', "
    "error_code = NULL WHERE request_id = ? AND status = 'submitted_answer'";
constexpr const char* kConfirmCodexQuestion =
    "UPDATE interaction_requests SET state = 'confirmed' WHERE request_id = ? AND provider_id = 'codex' "
    "AND kind = 'question' AND state = 'submitted'";

// The tool name of a request payload that is an object of texts only.
std::optional<std::string> toolNameOfRequest(const std::string& payloadJson) {
  // A payload that does not parse, is not an object or holds a value that is not a string gives no
  // name. The caller then treats the request as not matching, so a malformed row cannot be
  // confirmed by a tool event.
  const auto json = CanonicalJson::parse(payloadJson);
  if (!json || !json->is_object()) return std::nullopt;
  for (const auto& [key, value] : json->items()) {
    if (!value.is_string()) return std::nullopt;
  }
  const auto found = json->find("tool_name");
  if (found == json->end()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Turns one event into at most one kind of audit change: a request event inserts a row, a tool
// event may confirm an allowed approval, and a prompt, session end or cancellation closes what is
// still open. Other event types succeed without touching the tables.
Result<void, StoreError> SQLiteStore::updateInteractionAudit(const NormalizedEvent& event) {
  switch (event.type) {
    case AgentEventType::ApprovalRequested:
    case AgentEventType::QuestionRequested: {
      const auto requestID = event.payloadValue("request_id");
      // An event with a missing or unacceptable request id is skipped with success, not reported
      // as an error, because the audit row could not be addressed later.
      if (!requestID || !isSafeLabel(*requestID, kMaxIdentifierBytes)) return {};
      // The digest stands in for the request's content. An approval may add its tool name, which
      // is the value confirmApprovalByToolName later compares.
      nlohmann::json payload = {{"payload_digest", event.payloadDigest}};
      const char* kind = "approval";
      std::string requestKey = *requestID;
      if (event.type == AgentEventType::QuestionRequested) {
        // Questions are recorded only for the Codex desktop source. A payload without
        // interaction_kind also fails the comparison, so it is skipped as well.
        if (event.provider != "codex" || event.source != kCodexDesktopSource ||
            event.payloadValue("interaction_kind") != "question") {
          return {};
        }
        kind = "question";
        // Questions are stored under a key that includes the session, while approvals use the bare
        // request id. Later submit, confirm and unconfirm calls for questions must build the same
        // key to find the row.
        requestKey = codexDesktopRequestKey(event.sessionID, *requestID);
        payload["source"] = kCodexDesktopSource;
      } else if (const auto toolName = event.payloadValue("tool_name")) {
        payload["tool_name"] = *toolName;
      }
      const auto payloadJson = CanonicalJson::write(payload);
      if (!payloadJson) return Err(StoreError::encoding("the interaction request", "a text is not UTF-8"));
      return statements_->execute(kInsertRequest,
                                  {SQLiteValue::text(requestKey), SQLiteValue::text(event.provider),
                                   SQLiteValue::text(event.sessionID), SQLiteValue::text(kind),
                                   SQLiteValue::text(*payloadJson), SQLiteValue::integer(event.occurredAt.millis)});
    }
    // Codex asks for the approval after its PreToolUse hook, so the tool's
    // start arrives before the user answers and only PostToolUse follows an
    // allowed command: a finished tool confirms as a started or failed one.
    case AgentEventType::ToolStarted:
    case AgentEventType::ToolFinished:
    case AgentEventType::ToolFailed:
      // Without a tool name there is nothing to match against, so the event leaves submitted
      // approvals waiting.
      if (const auto toolName = event.payloadValue("tool_name")) return confirmApprovalByToolName(event, *toolName);
      return {};
    // A new prompt or the end of the session means that open interactions will not be confirmed
    // any more, so they are closed even though no explicit answer was seen.
    case AgentEventType::UserPrompt:
    case AgentEventType::SessionEnded:
      return closeOpenInteractions(event.provider, event.sessionID, "provider_closed_without_confirmation");
    // Closes the same rows as a prompt or session end does, but the error code on the attempts
    // shows that the provider cancelled.
    case AgentEventType::InteractionCancelled:
      return closeOpenInteractions(event.provider, event.sessionID, "provider_cancelled");
    default:
      return {};
  }
}

// The tool event is matched by tool name, not by request id, so a confirmation is made only when
// exactly one submitted allow-once request in the session has that name.
Result<void, StoreError> SQLiteStore::confirmApprovalByToolName(const NormalizedEvent& event,
                                                                std::string_view toolName) {
  std::optional<std::string> match;
  // Counting goes on after the first hit because ambiguity has to be detected. With two submitted
  // requests for the tool "Bash" the count reaches 2 and both stay submitted; with one for "Bash"
  // and one for "Edit", a "Bash" event counts 1 and confirms the first.
  int matches = 0;
  {
    // The statement lives only inside this block, so it is out of scope before the updates change
    // the tables it reads. The matched id is kept outside the block for them.
    auto stmt = statements_->bound(kSelectSubmittedAllowOnce,
                                   {SQLiteValue::text(event.provider), SQLiteValue::text(event.sessionID)});
    if (!stmt.ok()) return Err(stmt.error());
    while (true) {
      auto stepped = (*stmt)->step();
      if (!stepped.ok()) return Err(stepped.error());
      if (*stepped == SQLiteStatement::Step::Done) break;
      if ((*stmt)->isNull(0) || (*stmt)->isNull(1)) continue;
      // A request whose payload gives no tool name compares unequal to any name, so it is passed
      // over and does not add to the count.
      if (toolNameOfRequest((*stmt)->text(1)) != toolName) continue;
      ++matches;
      match = (*stmt)->text(0);
    }
  }
  // Two allowed requests for the same tool cannot be told apart: confirm neither.
  if (matches != 1) return {};
  if (auto attempts = statements_->execute(kConfirmAllowOnceAttempts, {SQLiteValue::text(*match)}); !attempts.ok()) {
    return attempts;
  }
  return statements_->execute(kConfirmSubmittedRequest, {SQLiteValue::text(*match)});
}

// Ends all open interactions of one session. The attempts get the error code; requests that were
// never submitted have no attempt to carry it and simply expire.
Result<void, StoreError> SQLiteStore::closeOpenInteractions(std::string_view provider, std::string_view sessionID,
                                                            std::string_view errorCode) {
  auto attempts = statements_->execute(kUnconfirmSessionAttempts, {SQLiteValue::text(errorCode),
                                                                   SQLiteValue::text(provider),
                                                                   SQLiteValue::text(sessionID)});
  if (!attempts.ok()) return attempts;
  return statements_->execute(kEndSessionRequests, {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
}

// Shared by approvals and questions. The given update must move a request from available to
// submitted, and its changed-row count decides whether an attempt is written. False means that no
// request was waiting under that key, for example because it was already submitted or closed; it
// is not an error.
Result<bool, StoreError> SQLiteStore::recordAttempt(std::string_view updateSql,
                                                    std::initializer_list<SQLiteValue> requestKey,
                                                    std::string_view requestID, std::string_view status) {
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  // The state change and the attempt share one transaction, so a request cannot be committed as
  // submitted when inserting its attempt has failed.
  if (auto submitted = statements_->execute(updateSql, requestKey); !submitted.ok()) return Err(submitted.error());
  // The count belongs to the most recent completed write on the connection, so it must be read
  // before the insert below replaces it.
  const bool recorded = sqlite3_changes(db_.get()) == 1;
  if (recorded) {
    const std::string attemptID = randomUuid();
    const std::string nonce = randomUuid();
    auto inserted = statements_->execute(kInsertAttempt, {SQLiteValue::text(attemptID), SQLiteValue::text(requestID),
                                                          SQLiteValue::text(nonce), SQLiteValue::integer(nowMillis()),
                                                          SQLiteValue::text(status)});
    if (!inserted.ok()) return Err(inserted.error());
  }
  // Reached also when nothing was recorded; the transaction is then committed without a change and
  // the caller gets false.
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  return recorded;
}

// Records the user's choice as submitted, not as effective. An allow can later be confirmed by a
// tool event, whereas a denial stays submitted until the interaction is closed.
Result<bool, StoreError> SQLiteStore::recordApprovalAttempt(std::string_view provider, std::string_view sessionID,
                                                            std::string_view requestID, bool allow) {
  // An unknown provider, or one without approval support, is refused with the same error as a bad
  // identifier, and this happens before the check for write access.
  const auto capabilities = ProviderCapabilities::forProvider(provider);
  if (!capabilities || !capabilities->approvals || !isSafeLabel(sessionID, kMaxIdentifierBytes) ||
      !isSafeLabel(requestID, kMaxIdentifierBytes)) {
    return Err(StoreError::invalidEvent(AgentEventValidationError::InvalidIdentity));
  }
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  return recordAttempt(kSubmitApproval,
                       {SQLiteValue::text(requestID), SQLiteValue::text(provider), SQLiteValue::text(sessionID)},
                       requestID, allow ? "submitted_allow_once" : "submitted_deny_once");
}

Result<bool, StoreError> SQLiteStore::recordCodexDesktopInteractiveAttempt(std::string_view sessionID,
                                                                           std::string_view requestID) {
  if (!isSafeLabel(sessionID, kMaxIdentifierBytes) || !isSafeLabel(requestID, kMaxIdentifierBytes)) {
    return Err(StoreError::invalidInteractionRecord());
  }
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  // The same key goes into the update and into the attempt's request_id; the confirming and
  // closing statements find the attempt through it.
  const std::string key = codexDesktopRequestKey(sessionID, requestID);
  return recordAttempt(kSubmitCodexQuestion, {SQLiteValue::text(key), SQLiteValue::text(sessionID)}, key,
                       "submitted_answer");
}

// Succeeds even when no row matches, so calling it twice, or after the question was closed, is
// harmless but also tells the caller nothing about whether a row changed.
Result<void, StoreError> SQLiteStore::confirmCodexDesktopInteractiveAttempt(std::string_view sessionID,
                                                                          std::string_view requestID) {
  if (!isSafeLabel(sessionID, kMaxIdentifierBytes) || !isSafeLabel(requestID, kMaxIdentifierBytes)) {
    return Err(StoreError::invalidInteractionRecord());
  }
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  const std::string key = codexDesktopRequestKey(sessionID, requestID);
  // Attempt and request are confirmed in one transaction; otherwise a failure between the two
  // updates could leave a confirmed attempt under a request still marked submitted.
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  if (auto attempts = statements_->execute(kConfirmAnswerAttempts, {SQLiteValue::text(key)}); !attempts.ok()) {
    return attempts;
  }
  if (auto request = statements_->execute(kConfirmCodexQuestion, {SQLiteValue::text(key)}); !request.ok()) {
    return request;
  }
  return transaction->commit();
}

Result<void, StoreError> SQLiteStore::markCodexDesktopQuestionUnconfirmed(std::string_view sessionID,
                                                                          std::string_view requestID,
                                                                          std::string_view errorCode) {
  if (!isSafeLabel(sessionID, kMaxIdentifierBytes) || !isSafeLabel(requestID, kMaxIdentifierBytes)) {
    return Err(StoreError::invalidInteractionRecord());
  }
  // The two parts are checked on their own first; the callee then checks the combined key against
  // its larger limit, along with the error code and write access.
  return markInteractionUnconfirmed(codexDesktopRequestKey(sessionID, requestID), errorCode);
}

// The session id's length in front keeps the key unambiguous even when an id contains a colon.
// Session "a:b" with request "c" gives "codex:3:a:b:c", while session "a" with request "b:c" gives
// "codex:1:a:b:c"; without the length both would be the same. Changing the format would cut off
// the rows already stored.
std::string SQLiteStore::codexDesktopRequestKey(std::string_view sessionID, std::string_view requestID) {
  std::string key = "codex:" + std::to_string(sessionID.size()) + ":";
  key.append(sessionID);
  key += ':';
  key.append(requestID);
  return key;
}

// Takes the stored key: the bare id for an approval, the built key for a Codex question. An
// unknown or already finished request changes nothing and still succeeds.
Result<void, StoreError> SQLiteStore::markInteractionUnconfirmed(std::string_view requestID,
                                                                 std::string_view errorCode) {
  if (!isSafeLabel(requestID, kMaxRequestKeyBytes) || !isSafeLabel(errorCode, kMaxErrorCodeBytes)) {
    return Err(StoreError::invalidInteractionRecord());
  }
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  auto attempts = statements_->execute(kUnconfirmRequestAttempts,
                                       {SQLiteValue::text(errorCode), SQLiteValue::text(requestID)});
  if (!attempts.ok()) return attempts;
  if (auto request = statements_->execute(kEndRequest, {SQLiteValue::text(requestID)}); !request.ok()) return request;
  return transaction->commit();
}

Result<std::optional<InteractionAuditRecord>, StoreError> SQLiteStore::interactionAudit(std::string_view requestID) {
  // Without an open database the answer is "no record", given before the id is checked, so a bad
  // id is reported only when a database is open.
  if (db_ == nullptr) return std::optional<InteractionAuditRecord>();
  if (!isSafeLabel(requestID, kMaxRequestKeyBytes)) {
    return Err(StoreError::invalidEvent(AgentEventValidationError::InvalidIdentity));
  }
  // The operations above create at most one attempt per request; should a
  // file hold more, the earliest submitted one is reported.
  auto stmt = statements_->bound(
      "SELECT r.request_id, r.state, a.status, a.provider_confirmation, a.error_code FROM interaction_requests r "
      "LEFT JOIN interaction_attempts a ON a.request_id = r.request_id WHERE r.request_id = ? "
      "ORDER BY a.submitted_at LIMIT 1",
      {SQLiteValue::text(requestID)});
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  if (!stepped.ok()) return Err(stepped.error());
  // The left join returns a row even for a request without an attempt, so no row here means that
  // the request itself is unknown.
  if (*stepped != SQLiteStatement::Step::Row) return std::optional<InteractionAuditRecord>();
  InteractionAuditRecord record;
  record.requestID = (*stmt)->text(0);
  record.requestState = (*stmt)->isNull(1) ? std::string("unknown") : (*stmt)->text(1);
  // These three come from the joined attempt and stay empty while the user has not submitted
  // anything.
  record.attemptStatus = (*stmt)->optionalText(2);
  record.providerConfirmation = (*stmt)->optionalText(3);
  record.errorCode = (*stmt)->optionalText(4);
  return std::optional<InteractionAuditRecord>(std::move(record));
}

Result<std::optional<std::string>, StoreError> SQLiteStore::storedInteractionPayloadJSON(std::string_view requestID) {
  if (db_ == nullptr) return std::optional<std::string>();
  if (!isSafeLabel(requestID, kMaxRequestKeyBytes)) {
    return Err(StoreError::invalidEvent(AgentEventValidationError::InvalidIdentity));
  }
  // Returns the payload as stored, which holds the digest and, depending on the kind, a tool name
  // or the source.
  return statements_->firstText("SELECT payload_json FROM interaction_requests WHERE request_id = ?",
                                 {SQLiteValue::text(requestID)});
}

}  // namespace velmoran::ledger
