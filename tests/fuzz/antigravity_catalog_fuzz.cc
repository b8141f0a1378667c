// Feeds arbitrary rows to the Antigravity catalog reader through a real
// SQLite file of Antigravity's table, and the input itself to its time and
// workspace readers. Every summary keeps the reader's rules, a bad row is
// skipped without affecting the others, a time it reads comes back from
// the text the ledger writes for it, and a read of megabyte titles and
// value-heavy workspace lists ends by its deadline.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../catalogs/tool_database_fixture.h"
#include "catalog_rows_fuzz.h"
#include "catalogs/antigravity_catalog_reader.h"
#include "platform/iso8601.h"

namespace {

using namespace velmoran::catalog_rows_fuzz;
using velmoran::catalogs::AntigravityCatalogReader;
using velmoran::ledger::AntigravitySessionSummary;

constexpr std::size_t kColumns = 11;

void check(const AntigravitySessionSummary& summary) {
  checkLabel(summary.sessionID, 160);
  if (summary.parentSessionID) checkLabel(*summary.parentSessionID, 160);
  if (summary.agentType) checkLabel(*summary.agentType, 120);
  checkTitle(summary.title);
  checkWorkspace(summary.projectName, summary.cwdDigest);
  const auto& status = summary.normalizedStatus;
  require(status == "working" || status == "completed" || status == "cancelled");
  checkInstant(summary.createdAt);
  checkInstant(summary.updatedAt);
  require(summary.createdAt <= summary.updatedAt);
}

void checkTextReaders(const std::string& text) {
  if (const auto at = AntigravityCatalogReader::parseTimestamp(text)) {
    checkInstant(*at);
    require(AntigravityCatalogReader::parseTimestamp(velmoran::Iso8601::format(*at)) == at);
  }
  const auto workspace = AntigravityCatalogReader::parseWorkspaceURIs(text);
  checkWorkspace(workspace.projectName, workspace.cwdDigest);
  if (workspace.projectName) require(workspace.cwdDigest.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTextReaders(std::string(input));

  const std::string path = velmoran::fuzz_scratch::folder() + "/conversation_summaries.db";
  const auto read = [&](const std::vector<Row>& rows) {
    const int taken =
        writeDatabase(path, velmoran::tool_database_fixture::kAntigravitySchema, "conversation_summaries", rows);
    // The file always has the expected shape, so a refusal is a fault.
    auto summaries = AntigravityCatalogReader::readSummaries(path);
    require(summaries.ok());
    return std::pair(taken, std::move(summaries).value());
  };
  const auto rows = rowsOf(input, kColumns);
  const auto [taken, summaries] = read(rows);
  require(summaries.size() <= static_cast<std::size_t>(std::min(taken, AntigravityCatalogReader::kDefaultLimit)));
  checkReadEndsByItsDeadline([&](const velmoran::catalogs::CatalogReadLimits& limits) {
    return AntigravityCatalogReader::readSummaries(path, AntigravityCatalogReader::kDefaultLimit, limits);
  });
  for (const auto& summary : summaries) check(summary);

  // conversation_id, title, last_modified_time, last_user_input_time,
  // workspace_uris, status, parent_conversation_id, agent_name,
  // nesting_depth, not_fully_idle, killed
  const Row probe{"fuzz-probe-conversation", std::nullopt, "2025-03-01 08:15:31.25+08:00", "2025-03-01T00:15:30Z",
                  "[\"file://host/home/user/My%20Project/?x#y\"]", " cascade_run_status_running ",
                  "fuzz-probe-conversation", "Planner", "0", "0", "0"};
  checkOneMoreRow(rows, taken, AntigravityCatalogReader::kDefaultLimit, probe, summaries,
                  [&](const std::vector<Row>& more) { return read(more).second; },
                  [](const AntigravitySessionSummary& s) {
                    require(s.title == "Planner" && s.projectName == "My Project" && s.normalizedStatus == "working");
                    require(!s.parentSessionID && s.agentType == "Planner");
                    require(s.updatedAt.millis == 1'740'788'131'250 && s.createdAt.millis == 1'740'788'130'000);
                    check(s);
                  });
  return 0;
}
