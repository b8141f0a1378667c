/*
 * Drives the catalog reader against a scripted peer process and checks the requests it sends, the
 * pages it joins and what it returns when the peer fails. A script starts with the handshake and
 * then pairs an expected request with its answer; the reader follows the cursors until the peer
 * gives none or a limit applies. If that fails, session index entries stand in for the result, and
 * with no entries the error itself comes back. A connection passed in can serve several reads and
 * stays with the caller, who has to stop it.
 */
#include "catalogs/codex_thread_catalog_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogs/codex_peer_fixture.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;
using codex_peer_fixture::kInitializedNotification;
using codex_peer_fixture::kInitializeRequest;
using Code = CodexThreadCatalogError::Code;
using Source = CodexThreadCatalogReadResult::Source;
using ledger::CodexThreadSummary;

constexpr Instant kNow = Instant::fromMillis(1'797'270'000'000);
constexpr double kT = 1'797'260'000;  // seconds

std::string thread(const std::string& id, double updatedAt, const std::string& extra = "") {
  // The cast makes the time an integer in the JSON; std::to_string on the double itself would
  // write six decimals, as in 1797260000.000000.
  return R"({"id":")" + id + R"(","updatedAt":)" + std::to_string(static_cast<std::int64_t>(updatedAt)) + extra + "}";
}

// The script lines answering request `id` with one page.
std::vector<std::string> page(int id, const std::vector<std::string>& threads, const std::string& nextCursor = "null") {
  // nextCursor is raw JSON, so a string cursor has to bring its own quotes. With id 1, threads a
  // and b and the cursor "c1", the script waits for a request and then answers id 1 with data
  // [a,b] and nextCursor "c1". The default null marks the last page.
  std::string data;
  for (const auto& t : threads) data += (data.empty() ? "" : ",") + t;
  return {"expect", "send " + std::string(R"({"id":)") + std::to_string(id) + R"(,"result":{"data":[)" + data +
                        R"(],"nextCursor":)" + nextCursor + "}}"};
}

std::vector<std::string> script(std::vector<std::vector<std::string>> pages) {
  // The handshake has to come first, because the first list request, which has id 1, follows it on
  // the same connection.
  auto lines = handshake();
  for (auto& p : pages) lines.insert(lines.end(), p.begin(), p.end());
  return lines;
}

std::vector<std::string> ids(const std::vector<CodexThreadSummary>& summaries) {
  std::vector<std::string> out;
  for (const auto& s : summaries) out.push_back(s.sessionID);
  return out;
}

CodexThreadCatalogError err(Code code, std::string stage = {}, std::optional<std::int64_t> serverCode = {}) {
  return CodexThreadCatalogError{code, std::move(stage), serverCode, {}};
}

CodexThreadSummary indexEntry(const std::string& id, const std::string& title) {
  // Both times are kNow because an index entry takes the instant of the read. The test without an
  // executable compares an entry read from a file with this one.
  return CodexThreadSummary{id, title, {}, {}, kNow, kNow, {}};
}

TEST(CodexThreadCatalogReaderTest, PagesCursorsAndTheExactRequests) {
  FakeCodexHome home;
  // Five objects on two pages leave three summaries: the second b is a duplicate, and the id with
  // a space is dropped without failing its page. The order is that of first appearance.
  home.script(script({page(1, {thread("a", kT), thread("b", kT)}, R"("c1")"),
                      page(2, {thread("b", kT - 1, R"(,"name":"second")"), thread("bad id", kT), thread("c", kT)})}));
  CodexThreadCatalogReader::Request request;
  request.sessionIndexSummaries = std::vector{indexEntry("zz", "only in index")};
  auto result = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow);
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(result->source, Source::AppServer);
  EXPECT_EQ(result->pagesRead, 2);
  EXPECT_EQ(ids(result->summaries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result->summaries[1].title, "Codex 会话");  // the first appearance wins
  // zz was on neither page, so it is reported apart and not mixed into the summaries.
  EXPECT_EQ(ids(result->indexOnlySummaries), (std::vector<std::string>{"zz"}));
  EXPECT_FALSE(result->appServerError);

  const auto received = home.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], kInitializeRequest);
  EXPECT_EQ(received[1], kInitializedNotification);
  // The text is compared byte for byte: slashes go out escaped and keys stand in alphabetical
  // order. The first request leaves the cursor out altogether instead of sending null.
  EXPECT_EQ(received[2],
            R"({"id":1,"method":"thread\/list","params":{"limit":100,"sortDirection":"desc","sortKey":"updated_at",)"
            R"("sourceKinds":["cli","vscode","appServer","unknown"]}})");
  EXPECT_EQ(received[3],
            R"({"id":2,"method":"thread\/list","params":{"cursor":"c1","limit":100,"sortDirection":"desc",)"
            R"("sortKey":"updated_at","sourceKinds":["cli","vscode","appServer","unknown"]}})");
}

TEST(CodexThreadCatalogReaderTest, FailuresAndTheirFallback) {
  std::vector<std::vector<std::string>> hundredPages;
  // Page 100 still offers the cursor c100, so it is the page limit that ends this read and not the
  // end of the list.
  for (int i = 1; i <= 100; ++i) hundredPages.push_back(page(i, {thread("t" + std::to_string(i), kT)}, "\"c" + std::to_string(i) + "\""));
  const struct {
    const char* name;
    std::vector<std::string> lines;
    CodexThreadCatalogError want;
    const char* description;
  } kCases[] = {
      {"cursor loop", script({page(1, {}, R"("same")"), page(2, {}, R"("same")")}), err(Code::CursorLoop),
       "codex_app_server_cursor_loop：会话列表检测到分页游标循环。"},
      {"error without a code", script({{"expect", R"(send {"id":1,"error":{"message":"busy"}})"}}),
       err(Code::ServerError, "thread/list"), "codex_app_server_error：会话列表在thread/list阶段报服务错误（错误码：未知）。"},
      {"error with a code", script({{"expect", R"(send {"id":1,"error":{"code":-32600,"message":"no"}})"}}),
       err(Code::ServerError, "thread/list", -32600),
       "codex_app_server_error：会话列表在thread/list阶段报服务错误（错误码：-32600）。"},
      {"data not an array", script({{"expect", R"(send {"id":1,"result":{"data":{}}})"}}),
       err(Code::MalformedResponse, "thread/list"),
       "codex_app_server_malformed_response：会话列表在thread/list阶段收到格式错误响应。"},
      {"an element not an object", script({{"expect", R"(send {"id":1,"result":{"data":[1]}})"}}),
       err(Code::MalformedResponse, "thread/list"), nullptr},
      {"output ends", script({{"expect", "close"}}), err(Code::UnexpectedEOF, "thread/list"),
       "codex_app_server_eof：会话列表在thread/list阶段提前结束。"},
      {"a full sync past 100 pages", script(hundredPages), err(Code::TooManyThreads),
       "codex_catalog_limit_exceeded：本机 Codex 会话数量超出安全读取上限。"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCodexHome home;
    home.script(c.lines);
    CodexThreadCatalogReader::Request request;
    // An empty list is not the same as no list. It says that the index has nothing to offer, so
    // the error comes back; with no list the reader would load the index file from the home.
    request.sessionIndexSummaries = std::vector<CodexThreadSummary>{};
    auto thrown = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow);
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), c.want) << thrown.error().description();
    // A null description skips the text check; that case shares its code and stage with the one
    // before it.
    if (c.description) {
      EXPECT_EQ(thrown.error().description(), c.description);
    }

    // An entry that has only the default title still counts: y comes back in the fallback along
    // with x.
    request.sessionIndexSummaries = std::vector{indexEntry("x", "named"), indexEntry("y", "Codex 会话")};
    // The script plays again from its handshake, since a read without a passed connection starts a
    // process of its own.
    auto fallback = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow);
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->source, Source::SessionIndexFallback);
    // Threads from pages read before the failure are dropped. Even the case with 100 answered
    // pages ends with no summaries and a page count of 0.
    EXPECT_TRUE(fallback->summaries.empty());
    EXPECT_EQ(fallback->indexOnlySummaries, *request.sessionIndexSummaries);
    EXPECT_EQ(fallback->appServerError, thrown.error().description());
    EXPECT_EQ(fallback->pagesRead, 0);
  }
}

TEST(CodexThreadCatalogReaderTest, IncrementalReadsStopEarly) {
  std::vector<std::vector<std::string>> pages;
  for (int i = 1; i <= 4; ++i) pages.push_back(page(i, {thread("t" + std::to_string(i), kT)}, "\"c" + std::to_string(i) + "\""));
  FakeCodexHome home;
  home.script(script(pages));
  // The leading false selects the incremental read. Four pages are scripted and the third still
  // offers a cursor, yet the read ends there with success, where the full read above goes on to
  // page 100 and then fails.
  CodexThreadCatalogReader::Request request{false, std::nullopt, std::vector<CodexThreadSummary>{}};
  auto three = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow);
  ASSERT_TRUE(three.ok()) << three.error().description();
  EXPECT_EQ(three->pagesRead, 3);

  // The stop instant lies 120 s before the last sync.
  const Instant lastSync = Instant::fromMillis(static_cast<std::int64_t>(kT) * 1000);
  // The comparison is strict. A thread from 121 s before the last sync is older than the stop
  // instant and ends the read at page 1; one from exactly 120 s before is not, so page 2 is
  // fetched as well.
  for (const auto& [oldest, wantPages] : {std::pair{kT - 121, 1}, std::pair{kT - 120, 2}}) {
    FakeCodexHome h;
    h.script(script({page(1, {thread("new", kT), thread("old", oldest)}, R"("c1")"), page(2, {})}));
    request.lastSyncAt = lastSync;
    auto read = CodexThreadCatalogReader::readWithFallback(request, h.options(), kNow);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->pagesRead, wantPages) << oldest;
  }
}

TEST(CodexThreadCatalogReaderTest, NoExecutableAndASharedConnection) {
  testing::TempHome empty;
  auto options = CodexAppServerConnection::Options::forUser(std::nullopt, empty.path(), "/nonexistent", 20);
  // The case needs a lookup that finds nothing, so a Codex command installed on the machine
  // running the tests must stay out of reach.
  options.applicationPATH = std::nullopt;
  CodexThreadCatalogReader::Request request;
  request.sessionIndexSummaries = std::vector<CodexThreadSummary>{};
  auto thrown = CodexThreadCatalogReader::readWithFallback(request, options, kNow);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().code, Code::ExecutableUnavailable);
  // The index is read from the home when none is passed.
  empty.writeFile(".codex/session_index.jsonl", R"({"id":"x","thread_name":"from index"})" "\n");
  request.sessionIndexSummaries.reset();
  auto fallback = CodexThreadCatalogReader::readWithFallback(request, options, kNow);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->indexOnlySummaries, (std::vector{indexEntry("x", "from index")}));
  EXPECT_EQ(fallback->appServerError, "codex_executable_not_found：没有找到本机 Codex 命令。");

  // A connection passed in stays running, after success and after failure.
  FakeCodexHome home;
  // One handshake serves two reads: the first gets a page and the second an error. Both answers
  // carry id 1.
  home.script(script({page(1, {thread("a", kT)}), {"expect", R"(send {"id":1,"error":{"code":1}})"}}));
  auto connection = CodexAppServerConnection::start(home.options());
  ASSERT_TRUE(connection.ok());
  // This entry serves twice: it names the unnamed thread in the first read, and in the second it
  // makes the fallback possible after the error.
  request.sessionIndexSummaries = std::vector{indexEntry("a", "index name")};
  auto first = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow, connection->get());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->summaries[0].title, "index name");  // an unnamed thread takes the index's name
  auto second = CodexThreadCatalogReader::readWithFallback(request, home.options(), kNow, connection->get());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->source, Source::SessionIndexFallback);
  // This has to be checked before stop, which the test calls itself because it owns the
  // connection.
  EXPECT_FALSE(codex_peer_fixture::processEnds((*connection)->childPid(), 0));  // still running
  (*connection)->stop();
  EXPECT_EQ(home.received().size(), 4u);  // one handshake for both reads
}

TEST(CodexThreadCatalogReaderTest, ThreadObjectsToSummaries) {
  const Instant t = Instant::fromMillis(static_cast<std::int64_t>(kT) * 1000);
  // 1797260000 is taken as seconds and 1797260000000 as milliseconds, and both give t. If only one
  // time is usable it fills both fields; if neither is, as with 0 and a quoted number, both become
  // kNow. A status counts only beside a usable updatedAt, so idle next to createdAt alone is
  // dropped.
  const struct {
    const char* name;
    // Text is normalised on the way: a padded RUNNING becomes active, complete becomes completed,
    // and /work/proj/ gives the project name proj. A name or preview that looks like code is left
    // out, and the title then falls back to the default.
    const char* json;
    // Empty means that the object gives no summary, as for an id with a space or a numeric id.
    std::optional<CodexThreadSummary> want;
  } kCases[] = {
      {"full", R"({"id":"a","name":" fix\n it ","preview":"hello","cwd":"/work/proj/","createdAt":1797250000,"updatedAt":1797260000,"status":"  RUNNING "})",
       CodexThreadSummary{"a", "fix it", "proj", "hello", Instant::fromMillis(1'797'250'000'000), t, "active"}},
      {"milliseconds", R"({"id":"a","updatedAt":1797260000000})", CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, {}}},
      {"only createdAt: no status", R"({"id":"a","createdAt":1797260000,"status":"idle"})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, {}}},
      {"no times", R"({"id":"a","updatedAt":0,"createdAt":"1797260000"})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, kNow, kNow, {}}},
      {"status object", R"({"id":"a","updatedAt":1797260000,"status":{"type":"notLoaded"}})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, "notLoaded"}},
      {"state", R"({"id":"a","updatedAt":1797260000,"state":"complete"})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, "completed"}},
      {"unknown status text hides state", R"({"id":"a","updatedAt":1797260000,"status":"weird","state":"idle"})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, {}}},
      {"code-like name", R"({"id":"a","updatedAt":1797260000,"name":"select * from t","preview":"{x}"})",
       CodexThreadSummary{"a", "Codex 会话", {}, {}, t, t, {}}},
      {"unsafe id", R"({"id":"a b","updatedAt":1797260000})", std::nullopt},
      {"numeric id", R"({"id":5})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexThreadCatalogReader::summaryFromThread(nlohmann::json::parse(c.json), kNow), c.want);
  }
  const auto ms = nlohmann::json(-5);
  EXPECT_FALSE(CodexThreadCatalogReader::instantFrom(&ms));
  // This number is finite but far beyond 64 bits. Converting such a double to an integer is
  // undefined in C++, so the range has to be checked before the cast.
  const auto huge = nlohmann::json(1e300);
  EXPECT_FALSE(CodexThreadCatalogReader::instantFrom(&huge));
}

}  // namespace
}  // namespace velmoran::catalogs
