// Measures the ledger's write path against a bare SQLite insert.
//
//   ledger_apply [events] [memory-events] [list-sessions]
//
// 1. Applies `events` realistic hook events (many sessions, prompts, tool
//    start/finish pairs, approvals, stops) to a fresh ledger and, in
//    alternating chunks on the same file system, runs the bare baseline:
//    one prepared single-row INSERT per transaction into a table shaped
//    like task_events, with the same pragmas (WAL, synchronous, busy
//    timeout, foreign keys). Once on tmpfs (/dev/shm), where the ratio is
//    the code's own cost, and once on disk (/var/tmp), where commits sync.
// 2. Lists `list-sessions` stored sessions and writes their snapshot.
// 3. Keeps applying until `memory-events` events and prints the peak
//    resident memory along the way: it must stay flat as the ledger grows.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/normalized_event.h"
#include "ledger/sqlite_store.h"

using namespace velmoran;
using namespace velmoran::ledger;
using Steady = std::chrono::steady_clock;

namespace {

// Base of the generated timestamps. A fixed value rather than the current time, so two runs with
// the same arguments apply the same events.
constexpr std::int64_t kStartMillis = 1'740'816'930'250;

// A stream of hook events over `sessions` interleaved sessions. Each turn is
// a prompt, three tool start/finish pairs (every tenth turn asks an approval
// first) and a stop; a session's next turn starts after the reducer's grace.
class EventStream {
 public:
  // One step counter per session, all starting at zero. `sessions` must be above zero, since
  // next() takes the event counter modulo it.
  explicit EventStream(int sessions) : sessions_(sessions), step_(static_cast<std::size_t>(sessions), 0) {}

  // Sessions take turns: event n goes to session n % sessions. Nothing here is random, so two
  // streams built with the same session count yield identical events, which applyAgainstBare
  // relies on to feed both sides alike.
  NormalizedEvent next() {
    const int s = static_cast<int>(counter_ % static_cast<std::uint64_t>(sessions_));
    // The session's own position, read before it advances. Step 23 is turn 2, position 3 of that
    // turn.
    const int k = step_[static_cast<std::size_t>(s)]++;
    const int turn = k / 10;
    const int inTurn = k % 10;
    NormalizedEvent e;
    // Derived from the session number, so a session keeps its provider for the whole stream: 0, 7,
    // 14 and so on are workbuddy.
    e.provider = s % 7 == 0 ? "workbuddy" : "codex";
    e.source = "hook";
    e.sessionID = "session-" + std::to_string(s);
    e.projectName = "project-" + std::to_string(s % 40);
    // With 300 sessions, two events of one session lie 300 * 10 = 3000 ms apart. From position 9
    // to the next turn's position 0 the turn term adds 6000, making 9000 ms. All sessions move
    // through a turn together, so time rises along the whole stream too.
    e.occurredAt = Instant::fromMillis(kStartMillis + static_cast<std::int64_t>(counter_) * 10 + turn * 6000);
    const std::string tool = inTurn % 3 == 0 ? "Bash" : (inTurn % 3 == 1 ? "Read" : "Edit");
    // Turns 0, 10, 20 and so on; in those, position 1 becomes the approval request.
    const bool asksApproval = turn % 10 == 0;
    if (inTurn == 0) {
      e.type = AgentEventType::UserPrompt;
      e.payload = {{"model", "gpt-5"}};
    } else if (inTurn == 1 && asksApproval) {
      e.type = AgentEventType::ApprovalRequested;
      // Session and turn together make the id unique, as a turn asks at most once.
      e.payload = {{"tool_name", "Bash"}, {"request_id", "req-" + std::to_string(s) + "-" + std::to_string(turn)}};
    } else if (inTurn == 9) {
      e.type = AgentEventType::SessionEnded;
      e.payload = {{"result", "completed"}};
    } else if (inTurn % 2 == 0) {
      e.type = AgentEventType::ToolStarted;
      e.payload = {{"tool_name", tool}, {"tool_use_id", "call-" + std::to_string(counter_)}};
    } else {
      e.type = AgentEventType::ToolFinished;
      e.payload = {{"tool_name", tool}, {"tool_use_id", "call-" + std::to_string(counter_ - 1)}};
    }
    // Has to follow the branches above, because the digest covers the finished payload.
    e.payloadDigest = NormalizedEvent::digest(e.payload);
    e.eventID = "ev-" + std::to_string(counter_);
    // Last on purpose: the session, timestamp and ids above are all built from the counter's value
    // before this step.
    ++counter_;
    return e;
  }

 private:
  int sessions_;
  std::vector<int> step_;
  std::uint64_t counter_ = 0;
};

// The bare baseline: the same pragmas, one prepared insert, one transaction each.
class BareInsert {
 public:
  // Needs a path with no database yet, as the CREATE TABLE has no IF NOT EXISTS. The three-column
  // primary key makes SQLite maintain an index besides the table, so each insert pays for both.
  explicit BareInsert(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_exec(db_,
                 "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000;"
                 "CREATE TABLE events (event_id TEXT NOT NULL, provider_id TEXT NOT NULL, session_id TEXT NOT NULL, "
                 "event_type TEXT NOT NULL, occurred_at INTEGER NOT NULL, received_at INTEGER NOT NULL, "
                 "payload_digest TEXT NOT NULL, payload_json TEXT NOT NULL, "
                 "PRIMARY KEY (provider_id, event_id, payload_digest))",
                 nullptr, nullptr, nullptr);
    // Prepared after the table exists, or SQLite would reject the statement. Preparing once keeps
    // SQL parsing out of every timed insert.
    sqlite3_prepare_v2(db_, "INSERT INTO events VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
  }
  // Statements go before the connection: sqlite3_close_v2 keeps a connection alive until its last
  // statement is finalized.
  ~BareInsert() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_close_v2(db_);
  }

  // Runs all three statements whatever the earlier ones returned, and is true only if each
  // succeeded. A duplicate key fails the INSERT, yet COMMIT still runs, so no transaction stays
  // open to make the next BEGIN fail.
  bool insert(const NormalizedEvent& e, const std::string& json) {
    const auto text = [&](int i, const std::string& s) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which the event type needs: its string is a
      // temporary, gone before the insert is stepped.
      sqlite3_bind_text64(insert_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    bool ok = run(begin_);
    text(1, e.eventID);
    text(2, e.provider);
    text(3, e.sessionID);
    text(4, std::string(rawValue(e.type)));
    sqlite3_bind_int64(insert_, 5, e.occurredAt.millis);
    sqlite3_bind_int64(insert_, 6, e.occurredAt.millis);
    text(7, e.payloadDigest);
    text(8, json);
    ok = run(insert_) && ok;
    return run(commit_) && ok;
  }

 private:
  // None of the three statements returns rows, so SQLITE_DONE is the one success code. The reset
  // readies the statement for its next use; it leaves bound values in place, and insert()
  // overwrites all eight.
  static bool run(sqlite3_stmt* stmt) {
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The highest value the process has reached so far, in KiB on Linux; it never falls when memory is
// released.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Resident memory now (the peak above also holds the listing phase's).
long currentRssKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The second field counts resident pages, so 1000 pages of 4096 bytes give 4000 KiB. An
    // unreadable file reports 0.
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::unique_ptr<SQLiteStore> openStore(const std::string& path) {
  SQLiteStoreOptions options;
  options.databasePath = path;
  auto store = SQLiteStore::open(options);
  if (!store.ok()) {
    std::fprintf(stderr, "open failed: %s\n", store.error().description().c_str());
    std::exit(1);
  }
  return std::move(store).value();
}

// Stops the benchmark at the first failure, so no figure is averaged over events that were not
// applied.
void applyOrDie(SQLiteStore& store, const NormalizedEvent& e) {
  auto result = store.apply(e);
  if (!result.ok()) {
    std::fprintf(stderr, "apply failed: %s\n", result.error().description().c_str());
    std::exit(1);
  }
}

struct ApplyFigures {
  double applyMicros = 0;
  double bareMicros = 0;
};

// Apply against the bare insert, alternating chunks of 500, in `folder`.
ApplyFigures applyAgainstBare(const std::string& folder, long events) {
  // SQLite creates a missing file but not a missing folder, and bare.sqlite sits directly in this
  // one.
  std::filesystem::create_directories(folder);
  auto store = openStore(folder + "/apply/companion.sqlite");
  BareInsert bare(folder + "/bare.sqlite");
  EventStream stream(300);
  EventStream baselineStream(300);
  Steady::duration applyTime{}, bareTime{};
  // Short alternating chunks spread load from elsewhere over both sides. The last chunk may be
  // smaller: 1200 events run as 500, 500 and 200.
  for (long done = 0; done < events; done += 500) {
    const long chunk = std::min(500L, events - done);
    auto t0 = Steady::now();
    for (long i = 0; i < chunk; ++i) applyOrDie(*store, stream.next());
    auto t1 = Steady::now();
    for (long i = 0; i < chunk; ++i) {
      const NormalizedEvent e = baselineStream.next();
      // Encoding is part of apply too; the baseline gets its bytes for free.
      static std::string json;
      json = e.encoded().value_or("");
      // Timed around the insert alone, so building and encoding the event stay out of the
      // baseline.
      auto b0 = Steady::now();
      bare.insert(e, json);
      bareTime += Steady::now() - b0;
    }
    // t1 was taken before the baseline loop began, so none of its time lands here.
    applyTime += t1 - t0;
  }
  return {seconds(applyTime) / static_cast<double>(events) * 1e6, seconds(bareTime) / static_cast<double>(events) * 1e6};
}

std::string makeFolder(const std::string& parent) {
  std::string dir = parent + "/ledger-apply-XXXXXX";
  // mkdtemp writes the real name over the X's in the string's own buffer. An empty result means
  // failure, which main checks.
  if (::mkdtemp(dir.data()) == nullptr) return {};
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 20'000;
  const long memoryEvents = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  const int listSessions = argc > 3 ? std::atoi(argv[3]) : 10'000;

  const std::string dir = makeFolder(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string diskDir = makeFolder("/var/tmp");
  if (dir.empty() || diskDir.empty()) return 1;
  std::printf("ledger_apply: folders %s (tmpfs) and %s (disk)\n", dir.c_str(), diskDir.c_str());

  // 1. Apply versus the bare insert, on tmpfs, then on disk.
  for (const auto& [where, folder] : {std::pair<const char*, std::string>{"tmpfs", dir + "/ratio"},
                                      std::pair<const char*, std::string>{"disk", diskDir}}) {
    // Both databases are closed when this returns, so the disk folder can be removed after the
    // loop.
    const auto figures = applyAgainstBare(folder, events);
    // Microseconds per event turned into a rate: 125 us is 8000 events/s.
    std::printf("%-5s apply: %ld events, %.1f us/event = %.0f events/s\n", where, events, figures.applyMicros,
                1e6 / figures.applyMicros);
    std::printf("%-5s bare:  %ld inserts, %.1f us/insert\n", where, events, figures.bareMicros);
    std::printf("%-5s ratio: %.2fx\n", where, figures.applyMicros / figures.bareMicros);
  }
  std::printf("goals: tmpfs ratio at most 2.50; at least 8000 events/s on disk\n");
  std::error_code ignored;
  std::filesystem::remove_all(diskDir, ignored);

  // Untimed. This store and stream stay open through the listing phase, and phase 3 continues both
  // from here, so the stream must not be restarted.
  auto store = openStore(dir + "/apply/companion.sqlite");
  EventStream stream(300);
  for (long i = 0; i < events; ++i) applyOrDie(*store, stream.next());

  // 2. Listing and snapshot of many sessions.
  {
    const std::string path = dir + "/list/companion.sqlite";
    openStore(path).reset();  // create the schema
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The BEGIN is committed only after the last session row, so filling the table costs one
    // transaction instead of one per row.
    sqlite3_exec(db, "BEGIN; INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions (id, provider_id, project_name, title, state, source, first_seen_at, "
                       "last_seen_at, revision, model_name, last_tool_name) "
                       "VALUES (?, 'codex', 'velmoran', 'velmoran · Codex 工作会话', 'working', 'hook', ?, ?, 7, "
                       "'gpt-5', 'Bash')",
                       -1, &insert, nullptr);
    for (int i = 0; i < listSessions; ++i) {
      const std::string id = "list-session-" + std::to_string(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, kStartMillis + i);
      sqlite3_bind_int64(insert, 3, kStartMillis + i * 1000);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    auto lister = openStore(path);
    std::vector<double> listTimes, flushTimes;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Steady::now();
      auto list = lister->sessions();
      listTimes.push_back(seconds(Steady::now() - t0) * 1e3);
      if (!list.ok() || list->size() != static_cast<std::size_t>(listSessions)) return 1;
      // Each round changes one session before the flush, with a fresh event id so that no round
      // repeats an earlier event. Its time is far past that session's stored last_seen_at, which
      // is kStartMillis. It is applied before f0, outside the flush time.
      NormalizedEvent mark;
      mark.provider = "codex";
      mark.source = "hook";
      mark.sessionID = "list-session-0";
      mark.eventID = "mark-" + std::to_string(round);
      mark.type = AgentEventType::ToolStarted;
      mark.occurredAt = Instant::fromMillis(kStartMillis + 100'000'000 + round);
      mark.payloadDigest = NormalizedEvent::digest(mark.payload);
      applyOrDie(*lister, mark);
      auto f0 = Steady::now();
      if (!lister->flushSnapshot().ok()) return 1;
      flushTimes.push_back(seconds(Steady::now() - f0) * 1e3);
    }
    std::sort(listTimes.begin(), listTimes.end());
    std::sort(flushTimes.begin(), flushTimes.end());
    // Index 2 is the median of exactly five sorted rounds; change it along with the round count.
    std::printf("list:   %d sessions, median %.1f ms\n", listSessions, listTimes[2]);
    std::printf("snapshot: list + write of %d sessions (%ju bytes), median %.1f ms\n", listSessions,
                static_cast<std::uintmax_t>(std::filesystem::file_size(lister->snapshotPath())), flushTimes[2]);
  }

  // 3. Peak memory while the ledger grows.
  std::printf("memory: after %ld events: RSS %ld KiB, peak %ld KiB\n", events, currentRssKiB(), peakRssKiB());
  // Starts at `events`, since that many were applied to this store before the listing phase.
  long applied = events;
  auto t0 = Steady::now();
  long lastReport = events;
  for (long checkpoint : {memoryEvents / 10, memoryEvents / 4, memoryEvents / 2, memoryEvents}) {
    // Skips checkpoints already passed: with 300,000 events done, 100,000 and 250,000 print
    // nothing. It also keeps the divisor below above zero.
    if (checkpoint <= applied) continue;
    for (; applied < checkpoint; ++applied) applyOrDie(*store, stream.next());
    const double micros = seconds(Steady::now() - t0) / static_cast<double>(applied - lastReport) * 1e6;
    std::printf("memory: after %ld events: RSS %ld KiB, peak %ld KiB (%.1f us/event since the last line)\n",
                applied, currentRssKiB(), peakRssKiB(), micros);
    std::fflush(stdout);
    // Restarted after printing, so the next figure covers only its own events, such as the 150,000
    // between 100,000 and 250,000.
    t0 = Steady::now();
    lastReport = applied;
  }
  // Closes the database before its folder is deleted.
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
