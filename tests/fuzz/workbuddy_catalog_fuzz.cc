// Feeds arbitrary rows to the WorkBuddy catalog reader through a real
// SQLite file of WorkBuddy's table. Every summary keeps the reader's text
// and time rules, a bad row is skipped without affecting the others (one
// more good row is read as well, and the rest stay as they were), and a
// read of megabyte titles of tags ends by its deadline.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../catalogs/tool_database_fixture.h"
#include "catalog_rows_fuzz.h"
#include "catalogs/workbuddy_catalog_reader.h"

namespace {

using namespace velmoran::catalog_rows_fuzz;
using velmoran::catalogs::WorkBuddyCatalogReader;
using velmoran::ledger::WorkBuddySessionSummary;

constexpr std::size_t kColumns = 13;

void check(const WorkBuddySessionSummary& summary) {
  checkLabel(summary.sessionID, 160);
  checkTitle(summary.title);
  checkWorkspace(summary.projectName, summary.cwdDigest);
  if (summary.modelName) checkLabel(*summary.modelName, 120);
  // Only ever compared with WorkBuddy's own words, so any bytes may stand.
  const auto& status = summary.rawStatus;
  require(!status.empty() && status.size() <= 64 && velmoran::catalogs::CatalogDatabase::trimmed(status) == status);
  require(std::none_of(status.begin(), status.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  checkInstant(summary.createdAt);
  checkInstant(summary.updatedAt);
  require(summary.createdAt <= summary.updatedAt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = velmoran::fuzz_scratch::folder() + "/workbuddy.db";
  const auto read = [&](const std::vector<Row>& rows) {
    const int taken = writeDatabase(path, velmoran::tool_database_fixture::kWorkBuddySchema, "sessions", rows);
    // The file always has the expected shape, so a refusal is a fault.
    auto summaries = WorkBuddyCatalogReader::readSummaries(path);
    require(summaries.ok());
    return std::pair(taken, std::move(summaries).value());
  };
  const auto rows = rowsOf(input, kColumns);
  const auto [taken, summaries] = read(rows);
  require(summaries.size() <= static_cast<std::size_t>(std::min(taken, WorkBuddyCatalogReader::kDefaultLimit)));
  checkReadEndsByItsDeadline([&](const velmoran::catalogs::CatalogReadLimits& limits) {
    return WorkBuddyCatalogReader::readSummaries(path, WorkBuddyCatalogReader::kDefaultLimit, limits);
  });
  for (const auto& summary : summaries) check(summary);

  // id, cwd, title, custom_title, status, created_at, updated_at,
  // last_activity_at, deleted_at, is_background_automation, model, transport, prompt
  const Row probe{"fuzz-probe-session", "/home/user/probe project/", "<user_message>Probe</user_message>",
                  std::nullopt, " Running ", "1740816930", "1740816931250", std::nullopt, std::nullopt, "0",
                  "model-x", std::nullopt, "secret prompt"};
  checkOneMoreRow(rows, taken, WorkBuddyCatalogReader::kDefaultLimit, probe, summaries,
                  [&](const std::vector<Row>& more) { return read(more).second; },
                  [](const WorkBuddySessionSummary& s) {
                    require(s.title == "Probe" && s.projectName == "probe project" && s.rawStatus == "running");
                    require(s.createdAt.millis == 1'740'816'930'000 && s.updatedAt.millis == 1'740'816'931'250);
                    check(s);
                  });
  return 0;
}
