// Feeds arbitrary bytes to the Codex session index, as one line and as the
// whole ~/.codex/session_index.jsonl (read backwards in pieces that inputs
// past 256 KiB cross). A line reads as the JSON object it is; the file
// reads as its lines do one by one from the end, the newest line of a
// thread naming it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogs/codex_catalog_text.h"
#include "catalogs/codex_session_id.h"
#include "catalogs/codex_session_index.h"
#include "fuzz_scratch.h"

namespace {

using nlohmann::json;
using velmoran::Instant;
using velmoran::catalogs::CodexCatalogText;
using velmoran::catalogs::CodexSessionID;
using velmoran::catalogs::CodexSessionIndex;

void require(bool condition) {
  if (!condition) std::abort();
}

// The line as a JSON document: none when it is not one object with a safe
// string "id" and a string or null "thread_name"; also none, with `unclear`
// set, when either key is given twice.
std::optional<CodexSessionIndex::Line> reference(std::string_view line, bool& unclear) {
  unclear = false;
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  int ids = 0, names = 0;
  const auto value = json::parse(
      line.begin(), line.end(),
      [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
          ids += parsed == "id";
          names += parsed == "thread_name";
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  if (ids > 1 || names > 1) {
    unclear = true;
    return std::nullopt;
  }
  const auto id = value.find("id");
  const auto name = value.find("thread_name");
  if (id == value.end() || !id->is_string() || !CodexSessionID::isSafe(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  if (name != value.end() && !name->is_null() && !name->is_string()) return std::nullopt;
  CodexSessionIndex::Line out{id->get<std::string>(), std::nullopt};
  if (name != value.end() && name->is_string()) out.threadName = name->get<std::string>();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool unclear = false;
  const auto line = CodexSessionIndex::parseLine(input);
  const auto want = reference(input, unclear);
  if (!unclear) {
    require(line.has_value() == want.has_value());
    require(!line || (line->id == want->id && line->threadName == want->threadName));
  }

  // The file: each line from the end, the first sight of a thread kept.
  std::map<std::string, std::string> titles;
  for (std::size_t end = input.size();;) {
    const std::size_t newline = end == 0 ? std::string_view::npos : input.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    if (auto parsed = CodexSessionIndex::parseLine(input.substr(start, end - start));
        parsed && titles.count(parsed->id) == 0) {
      const auto name = parsed->threadName ? std::optional<std::string_view>(*parsed->threadName) : std::nullopt;
      titles[parsed->id] =
          CodexCatalogText::safeDisplayText(name).value_or(std::string(CodexCatalogText::kDefaultTitle));
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  const std::string home = velmoran::fuzz_scratch::folder() + "/session_index";
  velmoran::fuzz_scratch::writeFile(CodexSessionIndex::path(home), input);
  const Instant now = Instant::fromMillis(1'740'816'930'250);
  const auto summaries = CodexSessionIndex::read(home, now);
  require(summaries.has_value() && summaries->size() == titles.size());
  for (const auto& summary : *summaries) {
    const auto title = titles.find(summary.sessionID);
    require(title != titles.end() && title->second == summary.title);
    require(summary.createdAt == now && summary.updatedAt == now && !summary.projectName && !summary.activityStatus);
  }
  return 0;
}
