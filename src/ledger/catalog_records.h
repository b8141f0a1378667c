#pragma once

#include <optional>
#include <string>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::ledger {

// The records the agents' own catalogs and files are read into, and what the
// ledger's catalog merges give back. The readers check their own fields; the
// ledger checks them again before anything is stored, so a row from a reader
// that got it wrong is skipped, never written. Plain values; any thread.

// One thread of the Codex catalog (the app-server's thread list, or the
// session index when the app-server fails).
struct CodexThreadSummary {
  std::string sessionID;  // the Codex thread identifier
  std::string title;      // "Codex 会话" when the thread has no name
  std::optional<std::string> projectName;
  std::optional<std::string> recentPreview;
  Instant createdAt;
  Instant updatedAt;
  std::optional<std::string> activityStatus;

  friend bool operator==(const CodexThreadSummary&, const CodexThreadSummary&) = default;
};

// One row of WorkBuddy's session database.
struct WorkBuddySessionSummary {
  std::string sessionID;  // trimmed
  std::string title;      // "WorkBuddy 会话" when the row has no usable title
  std::optional<std::string> projectName;  // last path component of the working directory
  std::optional<std::string> cwdDigest;    // "sha256:" + hex of the working directory
  std::optional<std::string> modelName;
  std::string rawStatus;  // trimmed, lower-cased; "idle" when the row has none
  Instant createdAt;
  Instant updatedAt;  // never earlier than createdAt

  friend bool operator==(const WorkBuddySessionSummary&, const WorkBuddySessionSummary&) = default;
};

// One conversation of Antigravity's conversation database; a sub-agent's
// conversation is a row of its own linked to its parent.
struct AntigravitySessionSummary {
  std::string sessionID;
  std::optional<std::string> parentSessionID;  // set for a sub-agent conversation
  std::optional<std::string> agentType;        // the sub-agent's name
  std::string title;                           // "Antigravity 会话" when none
  std::optional<std::string> projectName;      // last path component of the first workspace folder
  std::optional<std::string> cwdDigest;        // "sha256:" + hex of that folder's path
  std::string normalizedStatus;                // "working", "completed" or "cancelled"
  Instant createdAt;
  Instant updatedAt;

  friend bool operator==(const AntigravitySessionSummary&, const AntigravitySessionSummary&) = default;
};

// Proof read from Codex's own data that a session's turn ended. The same
// evidence always carries the same eventType and endedAt, which is what makes
// a re-read of the same file a duplicate.
struct CodexTerminalEvidence {
  std::string sessionID;
  std::string result;  // the ledger uses "completed", "failed" and "cancelled"
  Instant endedAt;
  std::string source;     // "rollout" (a rollout file) or "catalog" (the thread catalog)
  std::string eventType;  // label of the Codex record or catalog status that ended the turn

  friend bool operator==(const CodexTerminalEvidence&, const CodexTerminalEvidence&) = default;
};

// A state event a catalog merge synthesised and the ledger applied: the
// session after it and the stored session before it (none for a new one),
// as EventApplyResult::applied reports them. The application treats these
// like applied hook events (reminders, sounds, notifications).
struct CatalogChange {
  AgentSession session;
  std::optional<AgentSession> previous;
  NormalizedEvent event;

  friend bool operator==(const CatalogChange&, const CatalogChange&) = default;
};

}  // namespace velmoran::ledger
