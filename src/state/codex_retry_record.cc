/*
 * Turns the Codex retry queue into the JSON text kept in the settings store and back. Encoding
 * builds one object per record and passes the array to the canonical writer; decoding checks each
 * object key by key and gives up at the first that does not fit. Both directions use one table of
 * state names, so a state that was written reads back as itself.
 */
#include "state/codex_retry_record.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

// These names are stored data. Renaming one makes a saved queue that uses it unreadable as a
// whole, because decode refuses an unknown state.
constexpr RawValueTable<CodexRetryQueueState, 4> kRaw = {{
    {CodexRetryQueueState::Available, "available"},
    {CodexRetryQueueState::Queued, "queued"},
    {CodexRetryQueueState::Submitted, "submitted"},
    {CodexRetryQueueState::Ignored, "ignored"},
}};

}  // namespace

std::string_view rawValue(CodexRetryQueueState state) { return rawValueIn(kRaw, state); }

std::optional<CodexRetryQueueState> codexRetryQueueStateFromRaw(std::string_view raw) {
  return valueForRaw(kRaw, raw);
}

std::optional<std::string> CodexRetryQueueCodec::encode(const std::vector<CodexRetryRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) {
    nlohmann::json object = {
        {"sessionID", record.sessionID},
        {"failedTurnID", record.failedTurnID},
        {"state", std::string(rawValue(record.state))},
        {"updatedAt", record.updatedAt.referenceSeconds()},
    };
    // Left out when absent; decode also takes a null for absent.
    if (record.submittedTurnID) object["submittedTurnID"] = *record.submittedTurnID;
    list.push_back(std::move(object));
  }
  return CanonicalJson::write(list);
}

std::optional<std::vector<CodexRetryRecord>> CodexRetryQueueCodec::decode(std::string_view bytes) {
  const auto parsed = CanonicalJson::parse(bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<CodexRetryRecord> records;
  records.reserve(parsed->size());
  for (const auto& object : *parsed) {
    if (!object.is_object()) return std::nullopt;
    // Gives a pointer into the parsed document, valid as long as `parsed` lives. A missing key and
    // a value that is no string both give null, so one check covers them.
    const auto text = [&object](const char* key) -> const std::string* {
      const auto it = object.find(key);
      return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* sessionID = text("sessionID");
    const std::string* failedTurnID = text("failedTurnID");
    const std::string* stateText = text("state");
    if (!sessionID || !failedTurnID || !stateText) return std::nullopt;
    const auto state = codexRetryQueueStateFromRaw(*stateText);
    if (!state) return std::nullopt;
    const auto updated = object.find("updatedAt");
    // Whole numbers pass as well as fractions: 700000000 and 700000000.5 are both accepted as
    // times.
    if (updated == object.end() || !updated->is_number()) return std::nullopt;
    const auto updatedAt = Instant::fromReferenceSeconds(updated->get<double>());
    if (!updatedAt) return std::nullopt;
    std::optional<std::string> submittedTurnID;
    if (const auto submitted = object.find("submittedTurnID"); submitted != object.end() && !submitted->is_null()) {
      if (!submitted->is_string()) return std::nullopt;
      submittedTurnID = submitted->get<std::string>();
    }
    records.push_back({*sessionID, *failedTurnID, *state, std::move(submittedTurnID), *updatedAt});
  }
  // An empty array ends here as an empty list, which differs from none, the answer for unreadable
  // text.
  return records;
}

}  // namespace velmoran::state
