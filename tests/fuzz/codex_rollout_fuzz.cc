// Feeds arbitrary bytes to the rollout readers as a Codex rollout file. The
// lifecycle search reads the file's lines from the end: lines that are no
// event leave its answer alone, a lifecycle line written last decides it,
// the terminal-only search never finds what the full one does not, and a
// file cut by the 1 MiB tail reads as the whole lines after the cut. The
// session identifier comes from the first line alone, whole within 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "catalogs/codex_rollout_lifecycle.h"
#include "catalogs/codex_rollout_locator.h"
#include "fuzz_scratch.h"
#include "platform/iso8601.h"

namespace {

using velmoran::Instant;
using velmoran::Iso8601;
using velmoran::catalogs::CodexRolloutCandidate;
using velmoran::catalogs::CodexRolloutLifecycle;
using velmoran::catalogs::CodexRolloutLifecycleEvent;
using velmoran::catalogs::CodexRolloutLocator;

using Event = std::optional<CodexRolloutLifecycleEvent>;

constexpr std::string_view kKinds[] = {"task_started",   "turn_started", "task_complete", "turn_complete",
                                       "turn_completed", "turn_aborted", "task_failed",   "turn_failed"};

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string& rolloutPath() {
  static const std::string* const path =
      new std::string(velmoran::fuzz_scratch::folder() + "/rollout-2025-03-01T08-15-30-fuzz-session.jsonl");
  return *path;
}

struct Reading {
  Event terminal;
  Event any;
};

Reading readFile(std::string_view bytes) {
  velmoran::fuzz_scratch::writeFile(rolloutPath(), bytes);
  return {CodexRolloutLifecycle::readLifecycle(rolloutPath(), true),
          CodexRolloutLifecycle::readLifecycle(rolloutPath(), false)};
}

void checkLifecycle(std::string_view input, std::uint8_t choice) {
  const Reading read = readFile(input);
  if (read.terminal) require(read.any == read.terminal);
  if (read.any) {
    bool known = false;
    for (const auto kind : kKinds) known = known || read.any->kind == kind;
    require(known);
  }
  const auto evidence = CodexRolloutLifecycle::evidenceOfFile(rolloutPath(), "fuzz-session");
  const auto result = read.terminal ? CodexRolloutLifecycle::resultOf(read.terminal->kind) : std::nullopt;
  require(evidence.has_value() == result.has_value());
  if (evidence) {
    require(evidence->sessionID == "fuzz-session" && evidence->result == *result &&
            evidence->endedAt == read.terminal->at && evidence->source == "rollout");
  }

  const std::string body(input);
  // Not an event message; skipped by both searches.
  const Reading context = readFile(body + "\n{\"type\":\"turn_context\",\"payload\":{\"type\":\"task_complete\"}}\n\n");
  require(context.terminal == read.terminal && context.any == read.any);
  // An event message of another kind ends only the terminal search.
  const Reading other = readFile(body + "\n{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"}}");
  require(!other.terminal && other.any == read.any);

  const std::string_view kind = kKinds[choice % 8];
  const Instant at = Instant::fromMillis(1'740'816'930'250 + choice);
  const std::string last = body + "\n{\"timestamp\":\"" + Iso8601::format(at) +
                           "\",\"type\":\"event\",\"payload\":{\"event_type\":\"" + std::string(kind) +
                           "\",\"turn_id\":\"turn-" + std::to_string(choice) + "\"}}\n";
  const CodexRolloutLifecycleEvent want{std::string(kind), at, "turn-" + std::to_string(choice)};
  const Reading decided = readFile(last);
  require(decided.terminal == want && decided.any == want);
}

// Newlines after the input put the start of the last 1 MiB at `cut` (1 to
// the input's size) within it.
void checkTailCut(std::string_view input, std::size_t cut) {
  const std::string file =
      std::string(input) + std::string(CodexRolloutLifecycle::kTailBytes + cut - input.size(), '\n');
  const std::size_t newline = file.find('\n', cut);
  const Reading whole = readFile(file);
  const Reading after = readFile(std::string_view(file).substr(newline + 1));
  require(whole.terminal == after.terminal && whole.any == after.any);
}

void checkSessionMeta(std::string_view input) {
  velmoran::fuzz_scratch::writeFile(rolloutPath(), input);
  const auto any = CodexRolloutLocator::sessionMetaID(rolloutPath(), false);
  const auto root = CodexRolloutLocator::sessionMetaID(rolloutPath(), true);
  // The first line, alone in a file.
  const std::size_t start = input.find_first_not_of('\n');
  const std::size_t end = start == std::string_view::npos ? start : input.find('\n', start);
  const bool whole = start != std::string_view::npos && (end == std::string_view::npos ? input.size() : end) <=
                                                            CodexRolloutLocator::kMaxMetaLineBytes;
  if (!whole) {
    require(!any && !root);
    return;
  }
  require(!root || any);
  velmoran::fuzz_scratch::writeFile(rolloutPath(), input.substr(start, end - start));
  require(CodexRolloutLocator::sessionMetaID(rolloutPath(), false) == any);
  require(CodexRolloutLocator::sessionMetaID(rolloutPath(), true) == root);
  velmoran::fuzz_scratch::writeFile(rolloutPath(), input);

  // One candidate: taken when it names the session, or names none and its
  // name is exact.
  for (const bool exact : {false, true}) {
    const CodexRolloutCandidate candidate{rolloutPath(), exact, std::nullopt};
    const std::string id = any ? *any : "fuzz-session";
    const auto chosen = CodexRolloutLocator::selectCandidate({candidate}, id);
    require(chosen == ((any || exact) ? std::optional(rolloutPath()) : std::nullopt));
    if (any) require(!CodexRolloutLocator::selectCandidate({candidate}, *any + "-other"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint8_t choice = size == 0 ? 0 : data[size - 1];
  checkLifecycle(input, choice);
  if (size > 0 && data[0] % 4 == 0) checkTailCut(input, 1 + (choice * 977u) % size);
  checkSessionMeta(input);
  return 0;
}
