/*
 * Follows approval requests and desktop questions from the event that creates them to a final
 * state. A request starts as available, a recorded answer makes it submitted with one attempt, and
 * later provider events or explicit calls end it as confirmed, unconfirmed or expired. The tests
 * drive the store through applied events and its recording methods, then compare one audit string
 * that joins the request's state with its attempt. Order matters throughout: an answer counts only
 * while the request is available, and a final state is not changed by later calls.
 */
#include <gtest/gtest.h>

#include "ledger/ledger_fixtures.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"

namespace velmoran::ledger {
namespace {

using ledger_fixtures::at;
using ledger_fixtures::hookEvent;
using raw_database::RawDatabase;
using Type = AgentEventType;
using Payload = std::map<std::string, std::string>;

class SQLiteStoreInteractionsTest : public ledger_fixtures::StoreFixture {
 protected:
  void SetUp() override {
    ledger_fixtures::StoreFixture::SetUp();
    // The helpers below apply their events to s1, so the session is in place before any request is
    // made.
    applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  }
  // Without a tool name the key is left out of the payload altogether, which gives a request that
  // no tool event can be matched to.
  void approvalRequested(const std::string& requestID, std::optional<std::string> toolName, int second) {
    Payload payload{{"request_id", requestID}};
    if (toolName) payload["tool_name"] = *toolName;
    applyOk(hookEvent("s1", Type::ApprovalRequested, at(second), payload));
  }
  // The source is a parameter because it decides whether the question is tracked:
  // codex_desktop_ipc creates a request row, hook does not.
  void desktopQuestion(const std::string& requestID, const std::string& source, int second) {
    auto e = hookEvent("s1", Type::QuestionRequested, at(second),
                       {{"request_id", requestID}, {"interaction_kind", "question"}});
    e.source = source;
    applyOk(e);
  }
  // False means the store took no answer, for instance because the request is unknown or already
  // answered. A store error also yields false but fails the test, so EXPECT_FALSE(allow(...))
  // passes only for an orderly refusal.
  bool allow(const std::string& requestID, bool allowOnce = true, const std::string& sessionID = "s1") {
    auto recorded = store_->recordApprovalAttempt("codex", sessionID, requestID, allowOnce);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().description());
    return recorded.ok() && *recorded;
  }
  // requestState|attemptStatus|providerConfirmation|errorCode, "-" for absent.
  std::string audit(const std::string& requestID) {
    auto record = store_->interactionAudit(requestID);
    EXPECT_TRUE(record.ok());
    if (!record.ok() || !record->has_value()) return "<none>";
    const auto& r = **record;
    return r.requestState + "|" + r.attemptStatus.value_or("-") + "|" + r.providerConfirmation.value_or("-") + "|" +
           r.errorCode.value_or("-");
  }
};

TEST_F(SQLiteStoreInteractionsTest, ApprovalIsConfirmedByItsOwnToolStartingAlone) {
  approvalRequested("r1", "Bash", 1);
  // The stored payload is a digest of the whole event payload plus the tool name. The name has to
  // be kept readable because later tool events are matched against it.
  EXPECT_EQ(store_->storedInteractionPayloadJSON("r1").value().value_or(""),
            "{\"payload_digest\":\"" + NormalizedEvent::digest({{"request_id", "r1"}, {"tool_name", "Bash"}}) +
                "\",\"tool_name\":\"Bash\"}");
  EXPECT_EQ(audit("r1"), "available|-|-|-");
  EXPECT_TRUE(allow("r1"));
  EXPECT_EQ(audit("r1"), "submitted|submitted_allow_once|pending|-");
  // A different tool starting says nothing about the Bash request, so the answer stays pending.
  applyOk(hookEvent("s1", Type::ToolStarted, at(2), {{"tool_name", "Read"}}));
  EXPECT_EQ(audit("r1"), "submitted|submitted_allow_once|pending|-");
  applyOk(hookEvent("s1", Type::ToolStarted, at(3), {{"tool_name", "Bash"}}));
  EXPECT_EQ(audit("r1"), "confirmed|confirmed_allow_once|confirmed|-");
}

// Codex's own order for a command that needs approval: PreToolUse,
// PermissionRequest, the user's answer, PostToolUse, Stop.
TEST_F(SQLiteStoreInteractionsTest, AllowedApprovalIsConfirmedByItsToolFinishingInCodexsOrder) {
  // This start comes before the request exists, so it cannot confirm anything. In this order the
  // finishing event is the one that proves the tool was allowed to run.
  applyOk(hookEvent("s1", Type::ToolStarted, at(1), {{"tool_name", "Bash"}}));
  approvalRequested("r1", "Bash", 2);
  EXPECT_TRUE(allow("r1"));
  applyOk(hookEvent("s1", Type::ToolFinished, at(3), {{"tool_name", "Bash"}}));
  EXPECT_EQ(audit("r1"), "confirmed|confirmed_allow_once|confirmed|-");
  // Ending the session closes open requests, but this one is already confirmed and must not fall
  // back to unconfirmed.
  applyOk(hookEvent("s1", Type::SessionEnded, at(4)));
  EXPECT_EQ(audit("r1"), "confirmed|confirmed_allow_once|confirmed|-");
}

// A tool event carries the tool's name but not the request id. With two submitted Bash requests it
// cannot tell which one ran, so neither is confirmed. The third request names no tool and is never
// matched.
TEST_F(SQLiteStoreInteractionsTest, TwoAllowedRequestsForOneToolConfirmNeither) {
  approvalRequested("r1", "Bash", 1);
  approvalRequested("r2", "Bash", 2);
  approvalRequested("r3", std::nullopt, 3);
  EXPECT_EQ(store_->storedInteractionPayloadJSON("r3").value().value_or(""),
            "{\"payload_digest\":\"" + NormalizedEvent::digest({{"request_id", "r3"}}) + "\"}");
  EXPECT_TRUE(allow("r1"));
  EXPECT_TRUE(allow("r2"));
  EXPECT_TRUE(allow("r3"));
  applyOk(hookEvent("s1", Type::ToolStarted, at(4), {{"tool_name", "Bash"}}));
  applyOk(hookEvent("s1", Type::ToolFinished, at(5), {{"tool_name", "Bash"}}));
  EXPECT_EQ(audit("r1"), "submitted|submitted_allow_once|pending|-");
  EXPECT_EQ(audit("r2"), "submitted|submitted_allow_once|pending|-");
  EXPECT_EQ(audit("r3"), "submitted|submitted_allow_once|pending|-");
}

TEST_F(SQLiteStoreInteractionsTest, SessionEventsCloseWhatIsStillOpen) {
  approvalRequested("allowed", "Bash", 1);
  approvalRequested("denied", "Bash", 2);
  approvalRequested("untouched", "Bash", 3);
  EXPECT_TRUE(allow("allowed"));
  // A denial is an answer as well: it is submitted like an allowance and differs only in the
  // deny_once part of its status.
  EXPECT_TRUE(allow("denied", false));
  applyOk(hookEvent("s1", Type::ToolFinished, at(4), {{"tool_name", "Read"}}));  // another tool: confirms nothing
  EXPECT_EQ(audit("allowed"), "submitted|submitted_allow_once|pending|-");
  // A new prompt closes whatever is open, and the outcome depends on the answer. Requests with an
  // attempt become unconfirmed with an error code; the untouched one has no attempt to mark and
  // simply expires.
  applyOk(hookEvent("s1", Type::UserPrompt, at(5)));
  EXPECT_EQ(audit("allowed"), "unconfirmed|unconfirmed_allow_once|unconfirmed|provider_closed_without_confirmation");
  EXPECT_EQ(audit("denied"), "unconfirmed|unconfirmed_deny_once|unconfirmed|provider_closed_without_confirmation");
  EXPECT_EQ(audit("untouched"), "expired|-|-|-");

  approvalRequested("cancelled", "Bash", 6);
  EXPECT_TRUE(allow("cancelled", false));
  // Cancelling closes the request just as the prompt did, but records provider_cancelled so that
  // the two causes can be told apart.
  applyOk(hookEvent("s1", Type::InteractionCancelled, at(7)));
  EXPECT_EQ(audit("cancelled"), "unconfirmed|unconfirmed_deny_once|unconfirmed|provider_cancelled");
}

TEST_F(SQLiteStoreInteractionsTest, ApprovalAttemptIsRecordedOncePerAvailableRequest) {
  approvalRequested("r1", "Bash", 1);
  // The request exists but belongs to s1. The refused answer must not use it up, as the next call
  // still succeeds.
  EXPECT_FALSE(allow("r1", true, "another-session"));
  EXPECT_TRUE(allow("r1"));
  // The first answer moved the request out of available, so a repeat is turned down without an
  // error and adds no second attempt row.
  EXPECT_FALSE(allow("r1"));
  EXPECT_FALSE(allow("missing"));
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.count("interaction_attempts"), 1);
  const auto ids = raw.value("SELECT attempt_id || ' ' || nonce FROM interaction_attempts");
  const std::string attemptID = ids.substr(0, ids.find(' '));
  const std::string nonce = ids.substr(ids.find(' ') + 1);
  EXPECT_EQ(attemptID.size(), 36u);
  EXPECT_NE(attemptID, nonce);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first character of the third group, which
  // holds the version.
  EXPECT_EQ(attemptID[14], '4');  // random UUIDs, upper case
  EXPECT_EQ(attemptID.find_first_of("abcdef"), std::string::npos);
}

TEST_F(SQLiteStoreInteractionsTest, UnsafeOrUnsupportedAnswersAreRefusedBeforeWriting) {
  approvalRequested("r1", "Bash", 1);
  // Each case has one bad identity field. "Codex" shows that provider ids are case-sensitive, and
  // "workbuddy" is a known provider that still cannot be sent an approval.
  const struct {
    const char* name;
    std::string provider, sessionID, requestID;
  } cases[] = {
      {"provider without approvals", "workbuddy", "s1", "r1"},
      {"unknown provider", "Codex", "s1", "r1"},
      {"request id with a control character", "codex", "s1", "r\n1"},
      {"empty session id", "codex", "", "r1"},
      {"request id of 161 bytes", "codex", "s1", std::string(161, 'r')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = store_->recordApprovalAttempt(c.provider, c.sessionID, c.requestID, true);
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error().code, StoreError::Code::InvalidEvent);
    EXPECT_EQ(recorded.error().validation, AgentEventValidationError::InvalidIdentity);
  }
  // An error code may have up to 80 bytes: 81 are refused, 80 accepted.
  auto longCode = store_->markInteractionUnconfirmed("r1", std::string(81, 'e'));
  ASSERT_FALSE(longCode.ok());
  EXPECT_EQ(longCode.error().description(), "The local interaction record is invalid.");
  EXPECT_TRUE(store_->markInteractionUnconfirmed("r1", std::string(80, 'e')).ok());
  // Nobody had answered r1, so marking it unconfirmed makes it expired, and the error code does
  // not appear because there is no attempt to carry it.
  EXPECT_EQ(audit("r1"), "expired|-|-|-");
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.count("interaction_attempts"), 0);
}

TEST_F(SQLiteStoreInteractionsTest, TransportFailureMarksTheAnswerUnconfirmedButNotAFinalRequest) {
  approvalRequested("r1", "Bash", 1);
  EXPECT_TRUE(allow("r1"));
  ASSERT_TRUE(store_->markInteractionUnconfirmed("r1", "approval_transport_unavailable").ok());
  EXPECT_EQ(audit("r1"), "unconfirmed|unconfirmed_allow_once|unconfirmed|approval_transport_unavailable");

  approvalRequested("r2", "Bash", 2);
  EXPECT_TRUE(allow("r2"));
  // Both requests name Bash, but r1 is already unconfirmed. That leaves r2 as the only submitted
  // one, so this event confirms it.
  applyOk(hookEvent("s1", Type::ToolStarted, at(3), {{"tool_name", "Bash"}}));
  EXPECT_EQ(audit("r2"), "confirmed|confirmed_allow_once|confirmed|-");
  // The call succeeds yet changes nothing, since a late transport failure must not undo a
  // confirmation. An id never seen is accepted in the same way.
  ASSERT_TRUE(store_->markInteractionUnconfirmed("r2", "approval_transport_unavailable").ok());
  EXPECT_EQ(audit("r2"), "confirmed|confirmed_allow_once|confirmed|-");
  EXPECT_TRUE(store_->markInteractionUnconfirmed("never-seen", "codex_ipc_disabled").ok());
}

TEST_F(SQLiteStoreInteractionsTest, CodexDesktopQuestionIsAnsweredAndConfirmed) {
  // The ledger files a desktop question under a key made from both conversation and request id, so
  // audits must use this key and not the bare "q1".
  const std::string key = SQLiteStore::codexDesktopRequestKey("s1", "q1");
  EXPECT_EQ(key, "codex:2:s1:q1");
  desktopQuestion("from-hook", "hook", 1);
  EXPECT_EQ(audit("from-hook"), "<none>");
  desktopQuestion("q1", "codex_desktop_ipc", 2);
  EXPECT_EQ(audit(key), "available|-|-|-");

  // The answer names another conversation, so no row matches and the question stays available for
  // the right one.
  EXPECT_FALSE(store_->recordCodexDesktopInteractiveAttempt("other", "q1").value());
  EXPECT_TRUE(store_->recordCodexDesktopInteractiveAttempt("s1", "q1").value());
  EXPECT_FALSE(store_->recordCodexDesktopInteractiveAttempt("s1", "q1").value());
  EXPECT_EQ(audit(key), "submitted|submitted_answer|pending|-");
  ASSERT_TRUE(store_->confirmCodexDesktopInteractiveAttempt("s1", "q1").ok());
  EXPECT_EQ(audit(key), "confirmed|confirmed_answer|confirmed|-");

  // An empty request id is an error, not a plain false, and its code differs from the InvalidEvent
  // that approvals report for bad ids.
  auto bad = store_->recordCodexDesktopInteractiveAttempt("s1", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, StoreError::Code::InvalidInteractionRecord);
}

TEST_F(SQLiteStoreInteractionsTest, DesktopQuestionsOfTwoConversationsUnderOneRequestIDStayApart) {
  // Identifiers of the longest length still make a key the ledger accepts.
  const std::string s2(SQLiteStore::kMaxIdentifierBytes, 'c');
  const std::string q(SQLiteStore::kMaxIdentifierBytes, 'r');
  auto started = hookEvent(s2, Type::SessionStarted, at(0));
  started.eventID = "started-s2";
  applyOk(started);
  // Both conversations ask under the same request id. The events get ids of their own, so the
  // session and the event id are what separate them.
  for (const auto* session : {"s1", s2.c_str()}) {
    auto e = hookEvent(session, Type::QuestionRequested, at(1), {{"request_id", q}, {"interaction_kind", "question"}});
    e.source = "codex_desktop_ipc";
    e.eventID = std::string("question-") + (session == s2 ? "s2" : "s1");
    applyOk(e);
  }
  const std::string first = SQLiteStore::codexDesktopRequestKey("s1", q);
  const std::string second = SQLiteStore::codexDesktopRequestKey(s2, q);
  EXPECT_EQ(audit(second), "available|-|-|-") << "the second conversation's question has a row of its own";

  ASSERT_TRUE(store_->markCodexDesktopQuestionUnconfirmed(s2, q, "codex_question_expired").ok());
  EXPECT_EQ(audit(second), "expired|-|-|-");
  EXPECT_EQ(audit(first), "available|-|-|-");
  EXPECT_TRUE(store_->recordCodexDesktopInteractiveAttempt("s1", q).value());
  // The second question has already expired, so this confirms nothing. It must also leave the
  // first one alone, although that is submitted under the same request id.
  ASSERT_TRUE(store_->confirmCodexDesktopInteractiveAttempt(s2, q).ok());
  EXPECT_EQ(audit(first), "submitted|submitted_answer|pending|-") << "another conversation's confirmation";
  ASSERT_TRUE(store_->confirmCodexDesktopInteractiveAttempt("s1", q).ok());
  EXPECT_EQ(audit(first), "confirmed|confirmed_answer|confirmed|-");
}

TEST_F(SQLiteStoreInteractionsTest, DesktopQuestionRowsUnderTheRequestIDAloneStayReadable) {
  // A ledger written before questions were kept per conversation.
  {
    RawDatabase raw(ledgerPath());
    // The row is keyed by the bare request id, unlike those the store now writes for desktop
    // questions.
    raw.exec("INSERT INTO interaction_requests (request_id, provider_id, session_id, kind, payload_json, state, "
             "created_at, expires_at) VALUES ('q1', 'codex', 's1', 'question', '{}', 'available', 0, NULL)");
  }
  EXPECT_EQ(audit("q1"), "available|-|-|-");
  // The same request id arrives again as an event. It gets a new row under the combined key and
  // does not collide with the older one.
  desktopQuestion("q1", "codex_desktop_ipc", 2);
  EXPECT_EQ(audit(SQLiteStore::codexDesktopRequestKey("s1", "q1")), "available|-|-|-");
  // The bare id reaches only the older row; the keyed question stays available until the session
  // ends.
  ASSERT_TRUE(store_->markInteractionUnconfirmed("q1", "codex_ipc_disabled").ok());
  EXPECT_EQ(audit("q1"), "expired|-|-|-");
  EXPECT_EQ(audit(SQLiteStore::codexDesktopRequestKey("s1", "q1")), "available|-|-|-");
  applyOk(hookEvent("s1", Type::SessionEnded, at(3)));
  EXPECT_EQ(audit(SQLiteStore::codexDesktopRequestKey("s1", "q1")), "expired|-|-|-") << "ending the session ends both";
}

TEST_F(SQLiteStoreInteractionsTest, AnswersAreRefusedOnAReadOnlyLedger) {
  approvalRequested("r1", "Bash", 1);
  // The store is closed before the file loses its write permission, so that the reopened store
  // finds a ledger it can only read.
  store_.reset();
  ::chmod(ledgerPath().c_str(), 0444);
  store_ = openStore();
  ASSERT_NE(store_, nullptr);
  auto recorded = store_->recordApprovalAttempt("codex", "s1", "r1", true);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().code, StoreError::Code::ReadOnly);
  EXPECT_EQ(audit("r1"), "available|-|-|-");  // reads still work
}

}  // namespace
}  // namespace velmoran::ledger
