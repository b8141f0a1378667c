// The three catalog merges: Codex threads, WorkBuddy sessions and
// Antigravity conversations.
#include <functional>

#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::hookEvent;
using ledger_store_fixture::kFixtureNow;
using ledger_store_fixture::LedgerStoreTest;

// The last activity of the sessions the status cases start from.
constexpr std::int64_t kLast = kFixtureNow - 60'000;

// Signed and relative, so a time ten seconds before the fixtures' now prints as -10000 and one six
// seconds ahead as 6000.
std::string offset(Instant t) { return std::to_string(t.millis - kFixtureNow); }

// "type@ms" of a change, times relative to the fixtures' now, and the
// previous state.
std::string describe(const CatalogChange& c) {
  // The previous state reads none when the change created the session, as for the first event of a
  // sub-agent; sessions first stored as detected rows show detected there.
  return std::string(rawValue(c.event.type)) + "@" + offset(c.event.occurredAt) + " prev=" +
         (c.previous ? std::string(rawValue(c.previous->state)) : "none") + " now=" +
         std::string(rawValue(c.session.state));
}

class CatalogMergeTest : public LedgerStoreTest {
 protected:
  // The synthesised events stored for a session, oldest first.
  std::vector<std::string> catalogEvents(const std::string& provider, const std::string& sessionID) {
    // The two identifier prefixes mark events made by the WorkBuddy and Antigravity merges, so
    // events the tests apply as hooks are left out. Rows of equal time fall back to the type's
    // name, which keeps the order fixed.
    return raw().rows("SELECT event_type || '@' || (occurred_at - " + std::to_string(kFixtureNow) +
                      ") FROM task_events WHERE provider_id = '" + provider + "' AND session_id = '" + sessionID +
                      "' AND (event_id LIKE 'wbcat-%' OR event_id LIKE 'agycat-%') ORDER BY occurred_at, event_type");
  }
  std::string stateOf(const std::string& provider, const std::string& sessionID) {
    return raw().value("SELECT state || CASE hidden WHEN 1 THEN ' hidden' ELSE '' END FROM sessions WHERE "
                       "provider_id = '" + provider + "' AND id = '" + sessionID + "'");
  }
};

// ---- Codex threads -------------------------------------------------------

CodexThreadSummary thread(const std::string& id, const std::string& title, std::int64_t created, std::int64_t updated,
                          std::optional<std::string> project = std::nullopt) {
  // Both times are absolute milliseconds here, unlike the offsets from now used by the WorkBuddy
  // and Antigravity builders below.
  return {id, title, std::move(project), std::string("preview"), at(created), at(updated), std::string("idle")};
}

TEST_F(CatalogMergeTest, CodexThreadBecomesAHiddenDetectedRowAndASecondMergeChangesNothing) {
  const std::vector<CodexThreadSummary> threads = {thread("t1", "Refactor", 1000, 5000, "proj"),
                                                   thread("t2", "Codex 会话", 2000, 3000)};
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog(threads).ok());
  // New rows start as detected, hidden and at revision 0. The second title is stored even though a
  // later merge treats the same text as a placeholder: with no earlier title there is nothing
  // better to keep.
  EXPECT_EQ(raw().rows("SELECT * FROM sessions ORDER BY id"),
            (std::vector<std::string>{
                "t1|codex|NULL|proj|Refactor|detected|codex_catalog|1000|5000|0|1|0|NULL|NULL|NULL|NULL",
                "t2|codex|NULL|NULL|Codex 会话|detected|codex_catalog|2000|3000|0|1|0|NULL|NULL|NULL|NULL"}));
  EXPECT_EQ(raw().value("SELECT * FROM providers"), "codex|Codex|1|connected|{}|NULL|1");
  EXPECT_EQ(raw().count("tasks") + raw().count("task_events") + raw().count("work_intervals"), 0);
  EXPECT_EQ(snapshotWrites(), 1);

  const auto rows = ledgerRows();
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog(threads).ok());
  EXPECT_EQ(ledgerRows(), rows);
}

TEST_F(CatalogMergeTest, CodexThreadRefreshesTitleProjectAndTimesButNeverStateOrFlags) {
  // The rows differ in source and state because those decide what a thread may change. Each has
  // first_seen_at 1000, last_seen_at 5000 and revision 4, so a column the merge touches stands out
  // in the result.
  raw().exec("INSERT INTO providers VALUES ('codex','Codex-kept',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, project_name, title, state, source, first_seen_at, last_seen_at, "
             "revision, hidden, pinned) VALUES "
             "('hook','codex','p','Hook title','working','hook',1000,5000,4,0,1),"
             "('rollout','codex','p','t','working','rollout',1000,5000,4,0,0),"
             "('stale','codex','p','t','closed','stale',1000,5000,4,0,0),"
             "('done','codex','p','t','completed','codex_catalog',1000,5000,4,1,0),"
             "('catalog','codex','p','t','working','catalog',1000,5000,4,0,0),"
             "('foreign','codex','p','t','working','workbuddy.catalog',1000,5000,4,0,0);");
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog({thread("hook", "Renamed", 500, 9000),
                                                     thread("rollout", "Codex 会话", 2000, 9000, "q"),
                                                     thread("stale", "t", 1000, 9000),
                                                     thread("done", "t", 1000, 9000),
                                                     thread("catalog", "t", 1000, 9000),
                                                     thread("foreign", "t", 1000, 4000)})
                  .ok());
  // The earlier first time wins, so hook goes from 1000 to 500 while rollout keeps 1000 against
  // 2000. The last time moves to 9000 only for the row whose source is catalog; hook, rollout,
  // stale and the completed row stay at 5000, and the 4000 offered to foreign is older than what
  // it has. A missing project leaves p in place, the generic title offered to rollout does not
  // replace t, and foreign alone has its source rewritten to codex_catalog.
  EXPECT_EQ(raw().rows("SELECT id, project_name, title, state, source, first_seen_at, last_seen_at, revision, "
                       "hidden, pinned FROM sessions ORDER BY id"),
            (std::vector<std::string>{"catalog|p|t|working|catalog|1000|9000|4|0|0",
                                      "done|p|t|completed|codex_catalog|1000|5000|4|1|0",
                                      "foreign|p|t|working|codex_catalog|1000|5000|4|0|0",
                                      "hook|p|Renamed|working|hook|500|5000|4|0|1",
                                      "rollout|q|t|working|rollout|1000|5000|4|0|0",
                                      "stale|p|t|closed|stale|1000|5000|4|0|0"}));
  EXPECT_EQ(raw().value("SELECT display_name FROM providers"), "Codex-kept");
}

TEST_F(CatalogMergeTest, CodexThreadsThatFailTheirChecksAreSkippedAndTheRestMerged) {
  const struct {
    const char* name;
    CodexThreadSummary summary;
  } rejected[] = {
      {"empty id", thread("", "t", 1, 2)},
      {"id of 161 bytes", thread(std::string(161, 'i'), "t", 1, 2)},
      {"id with a line feed", thread("bad\nid", "t", 1, 2)},
      {"id with a byte-order mark", thread("bad\xEF\xBB\xBFid", "t", 1, 2)},
      {"empty title", thread("r1", "", 1, 2)},
      {"title of 481 bytes", thread("r2", std::string(481, 't'), 1, 2)},
      {"title with a line feed", thread("r3", "two\nlines", 1, 2)},
      {"empty project name", thread("r4", "t", 1, 2, "")},
      {"project name with a tab", thread("r5", "t", 1, 2, "a\tb")},
  };
  std::vector<CodexThreadSummary> threads = {thread("first", "t", 1, 2)};
  // The rejected threads sit between valid ones, so a merge that stopped at the first bad entry
  // would lose last.
  for (const auto& r : rejected) threads.push_back(r.summary);
  // These two sit exactly on the limits, 480 bytes for title and project and 160 for the
  // identifier, and must pass.
  threads.push_back(thread("last", std::string(480, 't'), 1, 2, std::string(480, 'p')));
  threads.push_back(thread(std::string(160, 'i'), "t", 1, 2));
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog(threads).ok());
  EXPECT_EQ(raw().rows("SELECT id FROM sessions ORDER BY id"),
            (std::vector<std::string>{"first", std::string(160, 'i'), "last"}));
}

TEST_F(CatalogMergeTest, AnEmptyCodexCatalogEnsuresTheProviderAndMarksTheSnapshot) {
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog({}).ok());
  // Even without threads the merge writes the provider row and marks the snapshot. The WorkBuddy
  // merge differs: when no row passes its checks, it writes nothing.
  EXPECT_EQ(raw().count("providers"), 1);
  EXPECT_EQ(raw().count("sessions"), 0);
  EXPECT_EQ(snapshotWrites(), 1);
}

// ---- WorkBuddy -----------------------------------------------------------

enum class Before { Nothing, Detected, HookWorking, HookWaiting, HookCompleted, CatalogWorking, SubAgent };

// Offsets count from the fixtures' now. Without a creation offset the session is taken to have
// begun five seconds before its update, so a row at -10000 has first_seen_at -15000.
WorkBuddySessionSummary workBuddyRow(const std::string& id, const std::string& status, std::int64_t updatedOffset,
                                     std::optional<std::int64_t> createdOffset = std::nullopt) {
  WorkBuddySessionSummary s;
  s.sessionID = id;
  s.title = "WorkBuddy 会话";
  s.projectName = "proj";
  s.cwdDigest = NormalizedEvent::digest({{"cwd", "/home/u/proj"}});
  s.rawStatus = status;
  s.updatedAt = at(kFixtureNow + updatedOffset);
  s.createdAt = at(kFixtureNow + createdOffset.value_or(updatedOffset - 5000));
  return s;
}

class WorkBuddyMergeTest : public CatalogMergeTest {
 protected:
  // The stored session a case starts from; its last activity is kLast.
  void prepare(const std::string& id, Before before) {
    // Reaches each starting state through the store itself, so that sources, tasks and revisions
    // are what normal use would leave and not a hand-written guess. The choice matters because the
    // status rules look at the stored state, its last time and where the session came from.
    auto event = [&](AgentEventType type, std::int64_t when, std::map<std::string, std::string> payload = {},
                     const std::string& source = "hook") {
      applyOrFail(hookEvent("workbuddy", id, type, at(when), std::move(payload), source));
    };
    switch (before) {
      case Before::Nothing: break;
      case Before::Detected: {
        // An idle row with no stored session produces no event, which is why the merge must report
        // nothing and leaves just the detected row.
        auto merged = store_->synchronizeWorkBuddyCatalog({workBuddyRow(id, "idle", kLast - kFixtureNow)},
                                                          at(kFixtureNow), std::nullopt);
        ASSERT_TRUE(merged.ok() && merged->empty());
        break;
      }
      case Before::HookWorking: event(AgentEventType::UserPrompt, kLast); break;
      case Before::HookWaiting:
        // The prompt comes a second earlier so that the question, which decides the state, falls
        // on kLast and neither event is stale.
        event(AgentEventType::UserPrompt, kLast - 1000);
        event(AgentEventType::QuestionRequested, kLast);
        break;
      case Before::HookCompleted:
        event(AgentEventType::UserPrompt, kLast - 1000);
        event(AgentEventType::SessionEnded, kLast, {{"result", "completed"}});
        break;
      // Same event and time as the hook case, only with the catalog as source. The pair shows that
      // a completion no newer than the last event is accepted for a session driven by the catalog
      // and ignored for one driven by hooks.
      case Before::CatalogWorking: event(AgentEventType::UserPrompt, kLast, {}, "workbuddy.catalog"); break;
      case Before::SubAgent: {
        // A parent makes this a sub-agent session, which the catalog must not end even with a
        // completion a second newer.
        NormalizedEvent e = hookEvent("workbuddy", id, AgentEventType::UserPrompt, at(kLast));
        e.parentSessionID = "parent";
        applyOrFail(e);
        break;
      }
    }
  }
};

struct WorkBuddyCase {
  const char* name;
  Before before;
  std::string status;
  std::int64_t updated;  // relative to now
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> monitorStarted;  // relative to now
  // Stored and reported events are listed apart because a synthesised session_started is recorded
  // but not reported; only the session_ended that follows it is.
  std::vector<std::string> events;             // synthesised events stored for the session
  std::vector<std::string> reported;
  std::string finalState;
};

// L + 1 is -59999, the first millisecond after the session's last activity, and L + 1000 is
// -59000. Cases a millisecond apart pin down whether a rule compares with or without equality.
const std::int64_t L = kLast - kFixtureNow;  // -60000
// The monitor starts two minutes before now, so an end at -30000 falls after it and one at -130000
// before.
const std::optional<std::int64_t> kMonitor = -120'000;

// Working rows create a prompt only within six hours of now: -21600000 still counts, one
// millisecond more does not. A prompt also needs a session that is not already working, and after
// an ended turn a row newer than the end. A waiting row yields a question unless the session
// already waits. Its time may be behind the last event: the permission row is at -70000, the
// session at -60000, so the event is placed just past the latter, at -59999.
const std::vector<WorkBuddyCase>& workBuddyCases() {
  // For a hook-driven session a completion or termination at the last event's time is ignored,
  // while a failure at that time counts and lands at -59999. A finished session not seen running
  // gets a start too, a second before the end, or at its creation if later, but at least a
  // millisecond before the end: creation at -100000, -30500 and -30000 gives -31000, -30500 and
  // -30001. Completions 301 seconds old or six seconds ahead yield nothing, whereas a failure six
  // seconds ahead counts.
  static const std::vector<WorkBuddyCase> cases = {
      {"new idle row", Before::Nothing, "idle", -10'000, {}, {}, {}, {}, "detected hidden"},
      {"new working row", Before::Nothing, "working", -10'000, {}, {}, {"user_prompt@-10000"},
       {"user_prompt@-10000 prev=detected now=working"}, "working"},
      {"working row at exactly six hours", Before::Nothing, "streaming", -21'600'000, {}, {},
       {"user_prompt@-21600000"}, {"user_prompt@-21600000 prev=detected now=working"}, "working"},
      {"working row older than six hours", Before::Nothing, "planning", -21'600'001, {}, {}, {}, {},
       "detected hidden"},
      {"working row for a working session", Before::HookWorking, "working", -1000, {}, {}, {}, {}, "working"},
      {"permission wait for a working session", Before::HookWorking, "waiting_permission", L - 10'000, {}, {},
       {"question_requested@-59999"}, {"question_requested@-59999 prev=working now=waiting_question"},
       "waiting_question"},
      {"paused row for a new session", Before::Nothing, "paused", -10'000, {}, {}, {"question_requested@-10000"},
       {"question_requested@-10000 prev=detected now=waiting_question"}, "waiting_question"},
      {"pending row for a waiting session", Before::HookWaiting, "pending", -1000, {}, {}, {}, {},
       "waiting_question"},
      {"working row of the ended turn", Before::HookCompleted, "working", L, {}, {}, {}, {}, "completed"},
      {"working row after the ended turn", Before::HookCompleted, "working", L + 1000, {}, {},
       {"user_prompt@-59000"}, {"user_prompt@-59000 prev=completed now=working"}, "working"},
      {"completion at the hook's last time", Before::HookWorking, "completed", L, {}, {}, {}, {}, "working"},
      {"completion a millisecond later", Before::HookWorking, "completed", L + 1, {}, {},
       {"session_ended@-59999"}, {"session_ended@-59999 prev=working now=completed"}, "completed"},
      {"idle ends an active session", Before::HookWorking, "idle", L + 1000, {}, {}, {"session_ended@-59000"},
       {"session_ended@-59000 prev=working now=completed"}, "completed"},
      {"older completion of a catalog-driven session", Before::CatalogWorking, "active", L - 10'000, {}, {},
       {"session_ended@-59999"}, {"session_ended@-59999 prev=working now=completed"},
       "completed"},
      {"failure at the hook's last time", Before::HookWorking, "failed", L, {}, {}, {"session_ended@-59999"},
       {"session_ended@-59999 prev=working now=failed"}, "failed"},
      {"failure before the hook's last time", Before::HookWorking, "error", L - 1, {}, {}, {}, {}, "working"},
      {"interruption", Before::HookWorking, "interrupted", L + 1, {}, {}, {"session_ended@-59999"},
       {"session_ended@-59999 prev=working now=cancelled"}, "cancelled"},
      {"termination at the hook's last time", Before::HookWorking, "terminated", L, {}, {}, {}, {}, "working"},
      {"short session completed after the monitor started", Before::Nothing, "completed", -30'000, -100'000,
       kMonitor, {"session_started@-31000", "session_ended@-30000"},
       {"session_ended@-30000 prev=working now=completed"}, "completed"},
      {"short session created within its last second", Before::Detected, "completed", -30'000, -30'500, kMonitor,
       {"session_started@-30500", "session_ended@-30000"}, {"session_ended@-30000 prev=working now=completed"},
       "completed"},
      {"short session created at its end", Before::Nothing, "completed", -30'000, -30'000, kMonitor,
       {"session_started@-30001", "session_ended@-30000"}, {"session_ended@-30000 prev=working now=completed"},
       "completed"},
      {"completion without a monitor start", Before::Nothing, "completed", -30'000, {}, {}, {}, {},
       "detected hidden"},
      {"completion before the monitor started", Before::Nothing, "completed", -130'000, {}, kMonitor, {}, {},
       "detected hidden"},
      {"completion 301 seconds old", Before::Nothing, "completed", -301'000, {}, -400'000, {}, {},
       "detected hidden"},
      {"completion 6 seconds ahead", Before::Nothing, "completed", 6000, {}, kMonitor, {}, {}, "detected hidden"},
      {"failure 6 seconds ahead", Before::Nothing, "failed", 6000, {}, kMonitor,
       {"session_started@5000", "session_ended@6000"}, {"session_ended@6000 prev=working now=failed"}, "failed"},
      {"failure 301 seconds old", Before::Nothing, "failed", -301'000, {}, -400'000, {}, {}, "detected hidden"},
      {"archived row for a detected session", Before::Detected, "archived", -10'000, {}, kMonitor, {}, {},
       "detected hidden"},
      {"row of a sub-agent session", Before::SubAgent, "completed", L + 1000, {}, {}, {}, {}, "working"},
      {"unknown status", Before::HookWorking, "sleeping", L + 1000, {}, kMonitor, {}, {}, "working"},
  };
  return cases;
}

TEST_F(WorkBuddyMergeTest, StatusRulesSynthesiseTheEventsAndReportTheAppliedOnes) {
  const auto& cases = workBuddyCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    prepare("case" + std::to_string(i), cases[i].before);
  }
  // Twice over the same rows: the second read finds nothing to do.
  for (int pass = 0; pass < 2; ++pass) {
    // Taken at the start of each pass but compared only in the second, where the merge must leave
    // the whole ledger as the first pass left it.
    const auto rows = ledgerRows();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const WorkBuddyCase& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? "" : " (again)"));
      const std::string id = "case" + std::to_string(i);
      std::optional<Instant> monitor;
      if (c.monitorStarted) monitor = at(kFixtureNow + *c.monitorStarted);
      auto changes = store_->synchronizeWorkBuddyCatalog({workBuddyRow(id, c.status, c.updated, c.created)},
                                                         at(kFixtureNow), monitor);
      ASSERT_TRUE(changes.ok()) << changes.error().description();
      std::vector<std::string> reported;
      for (const CatalogChange& change : *changes) {
        EXPECT_EQ(change.session.sessionID, id);
        EXPECT_EQ(change.event.source, "workbuddy.catalog");
        EXPECT_EQ(change.event.eventID.substr(0, 6), "wbcat-");
        reported.push_back(describe(change));
      }
      // The repeat reports nothing although the stored events and the final state checked next are
      // the same as after the first pass. That is what lets the catalog be read again and again
      // without adding history.
      EXPECT_EQ(reported, pass == 0 ? c.reported : std::vector<std::string>{});
      EXPECT_EQ(catalogEvents("workbuddy", id), c.events);
      EXPECT_EQ(stateOf("workbuddy", id), c.finalState);
    }
    if (pass == 1) {
      EXPECT_EQ(ledgerRows(), rows);
    }
  }
}

TEST_F(WorkBuddyMergeTest, NewRowIsStoredHiddenAndExistingRowsAreRefreshed) {
  WorkBuddySessionSummary row = workBuddyRow("w1", "idle", -10'000);
  row.modelName = "gpt-x";
  auto first = store_->synchronizeWorkBuddyCatalog({row}, at(kFixtureNow), std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(raw().value("SELECT project_name, title, state, source, first_seen_at - " + std::to_string(kFixtureNow) +
                        ", last_seen_at - " + std::to_string(kFixtureNow) +
                        ", revision, hidden, pinned, model_name FROM sessions"),
            "proj|WorkBuddy 会话|detected|workbuddy_catalog|-15000|-10000|0|1|0|gpt-x");
  EXPECT_EQ(raw().value("SELECT * FROM providers"), "workbuddy|WorkBuddy|1|connected|{}|NULL|1");
  EXPECT_EQ(snapshotWrites(), 1);

  // The second read has a newer update, an earlier creation and no project or model. Both times
  // widen, from -15000 to -20000 and from -10000 to -5000, the title is replaced, and the missing
  // names keep their stored values.
  row.title = "Named";
  row.projectName.reset();
  row.modelName.reset();
  row.updatedAt = at(kFixtureNow - 5000);
  row.createdAt = at(kFixtureNow - 20'000);
  ASSERT_TRUE(store_->synchronizeWorkBuddyCatalog({row}, at(kFixtureNow), std::nullopt).ok());
  EXPECT_EQ(raw().value("SELECT project_name, title, first_seen_at - " + std::to_string(kFixtureNow) +
                        ", last_seen_at - " + std::to_string(kFixtureNow) + ", model_name FROM sessions"),
            "proj|Named|-20000|-5000|gpt-x");
  row.title = "WorkBuddy 会话";
  ASSERT_TRUE(store_->synchronizeWorkBuddyCatalog({row}, at(kFixtureNow), std::nullopt).ok());
  EXPECT_EQ(raw().value("SELECT title FROM sessions"), "Named");
}

TEST_F(WorkBuddyMergeTest, RowsThatFailTheirChecksAreDroppedAndTheRestMerged) {
  // Each row is working and recent, so a bad one that slipped through would add both a session and
  // a reported change.
  auto row = [](const std::string& id, std::function<void(WorkBuddySessionSummary&)> edit = {}) {
    WorkBuddySessionSummary s = workBuddyRow(id, "working", -10'000);
    if (edit) edit(s);
    return s;
  };
  const struct {
    const char* name;
    WorkBuddySessionSummary summary;
  } rejected[] = {
      {"empty id", row("")},
      {"id of 161 bytes", row(std::string(161, 'i'))},
      {"id with a control character", row("bad\x01id")},
      {"id with a right-to-left mark", row("bad\u200fid")},
      {"empty title", row("r1", [](auto& s) { s.title = ""; })},
      {"title of 481 bytes", row("r2", [](auto& s) { s.title = std::string(481, 't'); })},
      {"title with a line feed", row("r3", [](auto& s) { s.title = "a\nb"; })},
      {"empty project name", row("r4", [](auto& s) { s.projectName = ""; })},
      {"project name of 481 bytes", row("r5", [](auto& s) { s.projectName = std::string(481, 'p'); })},
      {"model name of 161 bytes", row("r6", [](auto& s) { s.modelName = std::string(161, 'm'); })},
      {"model name with a tab", row("r7", [](auto& s) { s.modelName = "a\tb"; })},
  };
  std::vector<WorkBuddySessionSummary> rows = {row("first")};
  for (const auto& r : rejected) rows.push_back(r.summary);
  // Stored project names may be longer than an event can carry: the row is
  // merged and its events leave the name out. The same for a digest that is
  // not one.
  rows.push_back(row("long-project", [](auto& s) {
    s.projectName = std::string(200, 'p');
    s.cwdDigest = "sha256:not-hex";
    s.modelName = std::string(160, 'm');
  }));

  auto changes = store_->synchronizeWorkBuddyCatalog(rows, at(kFixtureNow), std::nullopt);
  ASSERT_TRUE(changes.ok()) << changes.error().description();
  EXPECT_EQ(raw().rows("SELECT id, state FROM sessions ORDER BY id"),
            (std::vector<std::string>{"first|working", "long-project|working"}));
  ASSERT_EQ(changes->size(), 2u);
  const CatalogChange& longProject = changes->back();
  EXPECT_FALSE(longProject.event.projectName);
  EXPECT_FALSE(longProject.event.cwdDigest);
  // The model name is exactly at the 160-byte limit, so unlike the long project it fits the event
  // and travels in its payload.
  EXPECT_EQ(longProject.event.payload.at("model"), std::string(160, 'm'));
  EXPECT_EQ(longProject.session.projectName, std::string(200, 'p'));
  EXPECT_EQ(changes->front().event.projectName, "proj");
  EXPECT_EQ(changes->front().event.cwdDigest, rows.front().cwdDigest);
}

TEST_F(WorkBuddyMergeTest, EventsComeOldestFirstWithEqualTimesInTheReadersOrder) {
  // The input starts with the newest row and has tie-a before tie-b, so the result shows a sort by
  // time that preserves the order of equals.
  auto changes = store_->synchronizeWorkBuddyCatalog(
      {workBuddyRow("newest", "working", -1000), workBuddyRow("tie-a", "working", -5000),
       workBuddyRow("tie-b", "working", -5000), workBuddyRow("oldest", "working", -9000)},
      at(kFixtureNow), std::nullopt);
  ASSERT_TRUE(changes.ok());
  std::vector<std::string> order;
  for (const auto& c : *changes) order.push_back(c.session.sessionID);
  EXPECT_EQ(order, (std::vector<std::string>{"oldest", "tie-a", "tie-b", "newest"}));
}

TEST_F(WorkBuddyMergeTest, AFailingApplyStopsTheMergeButKeepsWhatWasApplied) {
  // Events run oldest first: a at -3000 and b at -2000 are applied before c at -1000 is refused.
  // The caller gets only the error, but the state of a and b stays changed. All three were first
  // stored as detected rows, which is why c is present without its prompt.
  raw().exec("CREATE TRIGGER refuse_c BEFORE INSERT ON task_events WHEN NEW.session_id = 'c' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto changes = store_->synchronizeWorkBuddyCatalog(
      {workBuddyRow("c", "working", -1000), workBuddyRow("b", "working", -2000), workBuddyRow("a", "working", -3000)},
      at(kFixtureNow), std::nullopt);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().code, StoreError::Code::Sqlite);
  EXPECT_EQ(raw().rows("SELECT id, state FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a|working", "b|working", "c|detected"}));
}

TEST_F(WorkBuddyMergeTest, ReadOnlyLedgerRefusesTheMergeAndNothingPassingMeansNothingWritten) {
  // The only row has an empty identifier and is dropped, leaving nothing to merge; the merge then
  // succeeds without creating the provider or writing a snapshot.
  auto nothing = store_->synchronizeWorkBuddyCatalog({workBuddyRow("", "working", -1000)}, at(kFixtureNow),
                                                     std::nullopt);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(raw().count("providers"), 0);
  EXPECT_EQ(snapshotWrites(), 0);

  reopenReadOnly();
  auto refused = store_->synchronizeWorkBuddyCatalog({workBuddyRow("w", "working", -1000)}, at(kFixtureNow),
                                                     std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
  // An empty list is refused too, so the read-only check does not depend on there being threads to
  // write.
  EXPECT_EQ(store_->synchronizeCodexThreadCatalog({}).error().code, StoreError::Code::ReadOnly);
  EXPECT_EQ(raw().count("sessions"), 0);
}

// ---- Antigravity ---------------------------------------------------------

AntigravitySessionSummary conversation(const std::string& id, const std::string& status, std::int64_t updatedOffset,
                                       std::optional<std::string> parent = std::nullopt,
                                       std::optional<std::string> agentType = std::nullopt) {
  AntigravitySessionSummary s;
  s.sessionID = id;
  s.parentSessionID = std::move(parent);
  s.agentType = std::move(agentType);
  s.title = "Antigravity 会话";
  s.projectName = "proj";
  s.normalizedStatus = status;
  s.updatedAt = at(kFixtureNow + updatedOffset);
  // Creation lies 100 seconds before the update, so a start synthesised for a finished session
  // falls one second before its end and not at its creation.
  s.createdAt = at(kFixtureNow + updatedOffset - 100'000);
  return s;
}

class AntigravityMergeTest : public CatalogMergeTest {
 protected:
  // A failed merge is recorded as a test failure here and then returns an empty list, so callers
  // that expect no changes cannot mistake an error for success.
  std::vector<std::string> merge(const std::vector<AntigravitySessionSummary>& rows,
                                 std::optional<std::int64_t> monitorStarted = std::nullopt) {
    std::optional<Instant> monitor;
    if (monitorStarted) monitor = at(kFixtureNow + *monitorStarted);
    auto changes = store_->synchronizeAntigravityCatalog(rows, at(kFixtureNow), monitor);
    EXPECT_TRUE(changes.ok()) << (changes.ok() ? "" : changes.error().description());
    std::vector<std::string> out;
    if (changes.ok()) {
      for (const auto& c : *changes) out.push_back(c.session.sessionID + " " + describe(c));
    }
    return out;
  }
  void hook(const std::string& id, AgentEventType type, std::int64_t when,
            std::map<std::string, std::string> payload = {}) {
    applyOrFail(hookEvent("antigravity", id, type, at(when), std::move(payload)));
  }
};

TEST_F(AntigravityMergeTest, RootStatusRules) {
  // A completion long ago that was never seen running stays a detected row.
  EXPECT_TRUE(merge({conversation("old", "completed", -600'000)}, -120'000).empty());
  EXPECT_EQ(stateOf("antigravity", "old"), "detected hidden");

  // A short one after the monitor started gets a start and a reported end.
  EXPECT_EQ(merge({conversation("short", "completed", -20'000)}, -120'000),
            (std::vector<std::string>{"short session_ended@-20000 prev=working now=completed"}));
  // The monitor began at -120000 and the row ended at -20000, so the session is given a start a
  // second earlier. That start is stored but, as with WorkBuddy, left out of the returned changes.
  EXPECT_EQ(catalogEvents("antigravity", "short"),
            (std::vector<std::string>{"session_started@-21000", "session_ended@-20000"}));

  // Working on a detected row: a prompt at the row's time reveals it.
  EXPECT_TRUE(merge({conversation("w", "cancelled", -50'000)}).empty());
  EXPECT_EQ(merge({conversation("w", "working", -10'000)}),
            (std::vector<std::string>{"w user_prompt@-10000 prev=detected now=working"}));
  EXPECT_EQ(stateOf("antigravity", "w"), "working");

  // A hook-driven session ends only by a row newer than its last event.
  hook("h", AgentEventType::UserPrompt, kLast);
  // A cancellation at exactly L is ignored, and one a millisecond later ends the session at the
  // row's own time.
  EXPECT_TRUE(merge({conversation("h", "cancelled", L)}).empty());
  EXPECT_EQ(merge({conversation("h", "cancelled", L + 1)}),
            (std::vector<std::string>{"h session_ended@-59999 prev=working now=cancelled"}));
  // No such status: nothing for root or child.
  EXPECT_TRUE(merge({conversation("w", "paused", -1000), conversation("kid", "paused", -1000, "w")}).empty());
}

TEST_F(AntigravityMergeTest, ChildConversationsBecomeSubAgentSessionsOfTheirParent) {
  hook("root", AgentEventType::UserPrompt, kLast);
  // A child first seen finished is never created.
  EXPECT_TRUE(merge({conversation("gone", "completed", -1000, "root")}).empty());

  // A child is stored under its identifier with a subagent: prefix. Its first event creates the
  // session, hence no previous state, whereas a root gets a detected row first.
  EXPECT_EQ(merge({conversation("kid", "working", -30'000, "root", "reviewer")}),
            (std::vector<std::string>{"subagent:kid subagent_started@-30000 prev=none now=working"}));
  const AgentSession child = *stored("antigravity", "subagent:kid");
  EXPECT_EQ(child.parentSessionID, "root");
  EXPECT_EQ(child.agentType, "reviewer");
  // The agent type serves as title in place of the generic one the conversation carries, and the
  // child is visible from the start.
  EXPECT_EQ(child.title, "reviewer");
  EXPECT_FALSE(child.isHidden);
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM sessions WHERE id = 'kid'"), "0");

  // For a child a cancelled row ends as finished and completed, not cancelled. Its time of -40000
  // is before the start at -30000, so the event is placed a millisecond after that start, at
  // -29999.
  EXPECT_EQ(merge({conversation("kid", "cancelled", -40'000, "root", "reviewer")}),
            (std::vector<std::string>{"subagent:kid subagent_finished@-29999 prev=working now=completed"}));

  // Working again within the reducer's grace after the end: recorded, stale.
  EXPECT_TRUE(merge({conversation("kid", "working", -27'000, "root", "reviewer")}).empty());
  // The row at -27000 comes 2999 ms after the end at -29999. The session stays completed, yet the
  // event is kept, which makes three: started, finished and the stale start.
  EXPECT_EQ(stored("antigravity", "subagent:kid")->state, AgentSessionState::Completed);
  EXPECT_EQ(catalogEvents("antigravity", "subagent:kid").size(), 3u);
}

TEST_F(AntigravityMergeTest, AChildWhoseNameWouldBeTooLongGetsAStableDerivedName) {
  const std::string id(152, 'k');  // "subagent:" makes 161 bytes
  // The prefix is 9 bytes, so 152 more give 161, one above the identifier limit. The name is then
  // built from a digest of the identifier: 9 bytes plus 64 hex digits make the 73 checked below.
  const std::string expected =
      "subagent:" + NormalizedEvent::digest({{"sid", id}}).substr(std::string("sha256:").size());
  ASSERT_EQ(expected.size(), 73u);
  EXPECT_EQ(merge({conversation(id, "working", -1000, "root")}),
            (std::vector<std::string>{expected + " subagent_started@-1000 prev=none now=working"}));
  const auto rows = ledgerRows();
  // The same digest leads back to the same session, so the repeat finds it working and adds
  // neither a row nor an event.
  EXPECT_TRUE(merge({conversation(id, "working", -1000, "root")}).empty());
  EXPECT_EQ(ledgerRows(), rows);
}

TEST_F(AntigravityMergeTest, RootsComeBeforeChildrenWhateverTheirTimesAndAMergeTwiceChangesNothing) {
  // The child is listed first and has the oldest time, so ordering by time alone would put it
  // ahead of its root. Roots are sorted among themselves, -20000 before -10000, and the child
  // follows at -30000.
  const std::vector<AntigravitySessionSummary> rows = {
      conversation("kid", "working", -30'000, "root"),
      conversation("root", "working", -10'000),
      conversation("other", "working", -20'000),
  };
  EXPECT_EQ(merge(rows), (std::vector<std::string>{"other user_prompt@-20000 prev=detected now=working",
                                                   "root user_prompt@-10000 prev=detected now=working",
                                                   "subagent:kid subagent_started@-30000 prev=none now=working"}));
  const auto after = ledgerRows();
  EXPECT_TRUE(merge(rows).empty());
  EXPECT_EQ(ledgerRows(), after);
}

TEST_F(AntigravityMergeTest, RowsThatFailTheirChecksAreDroppedAndTheRestMerged) {
  auto row = [](const std::string& id, std::function<void(AntigravitySessionSummary&)> edit = {}) {
    AntigravitySessionSummary s = conversation(id, "working", -10'000);
    if (edit) edit(s);
    return s;
  };
  const struct {
    const char* name;
    AntigravitySessionSummary summary;
  } rejected[] = {
      {"empty id", row("")},
      {"id of 161 bytes", row(std::string(161, 'i'))},
      {"id with a control character", row("bad\x1bid")},
      {"empty title", row("r1", [](auto& s) { s.title = ""; })},
      {"title of 481 bytes", row("r2", [](auto& s) { s.title = std::string(481, 't'); })},
      {"empty project name", row("r3", [](auto& s) { s.projectName = ""; })},
      {"agent type of 161 bytes", row("r4", [](auto& s) { s.agentType = std::string(161, 'a'); })},
      {"empty parent", row("r5", [](auto& s) { s.parentSessionID = ""; })},
      {"parent of 161 bytes", row("r6", [](auto& s) { s.parentSessionID = std::string(161, 'p'); })},
      {"parent with a line feed", row("r7", [](auto& s) { s.parentSessionID = "p\nq"; })},
  };
  std::vector<AntigravitySessionSummary> rows = {row("first")};
  for (const auto& r : rejected) rows.push_back(r.summary);
  rows.push_back(row("long-project", [](auto& s) { s.projectName = std::string(300, 'p'); }));
  // The parent is a root of the same merge, and the agent type has exactly the 160 bytes allowed.
  rows.push_back(row("kid", [](auto& s) {
    s.parentSessionID = "first";
    s.agentType = std::string(160, 'a');
  }));
  auto changes = merge(rows);
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(raw().rows("SELECT id, state FROM sessions ORDER BY id"),
            (std::vector<std::string>{"first|working", "long-project|working", "subagent:kid|working"}));
  EXPECT_EQ(raw().value("SELECT length(project_name) FROM sessions WHERE id = 'long-project'"), "300");
}

TEST_F(AntigravityMergeTest, OnlyChildrenStillEnsureTheProviderButWriteNoRow) {
  // A child first seen finished creates no session, but the row itself is valid, so the provider
  // is still ensured and the snapshot written.
  EXPECT_TRUE(merge({conversation("kid", "completed", -1000, "root")}).empty());
  EXPECT_EQ(raw().count("providers"), 1);
  EXPECT_EQ(raw().count("sessions"), 0);
  EXPECT_EQ(snapshotWrites(), 1);

  reopenReadOnly();
  auto refused = store_->synchronizeAntigravityCatalog({conversation("r", "working", -1000)}, at(kFixtureNow),
                                                       std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
}

}  // namespace
}  // namespace velmoran::ledger
