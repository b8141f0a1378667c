// Feeds arbitrary bytes to the helper failure log's reader, as a log cut by
// a concurrent write, filled by another program or damaged would be. The
// summary holds only supported providers and safe codes, in order; and a
// well-formed line after the damage is still counted, once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "intake/helper_failure_log.h"
#include "ledger/agent_event_validator.h"
#include "platform/unicode_text.h"

using velmoran::intake::HelperFailureLog;
using velmoran::intake::HelperFailureSummary;

namespace {

constexpr std::int64_t kNow = 1'740'816'930'250;
// The helper's own line for one failure, as append writes it.
const std::string kProbeLine =
    "{\"code\":\"fuzz_probe\",\"hook\":\"Stop\",\"provider\":\"codex\",\"ts\":" + std::to_string(kNow) + "}\n";

std::int64_t countOf(const HelperFailureSummary& summary, std::string_view provider, std::string_view code) {
  for (const auto& e : summary.entries) {
    if (e.provider == provider && e.code == code) return e.count;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = velmoran::Instant::fromMillis(kNow);
  // The input serves as the log and, split at its first NUL, the rotation.
  const std::size_t split = input.find('\0');
  const std::string_view log = input.substr(0, split);
  const std::string_view rotation = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const auto summary = HelperFailureLog::summarize(log, rotation, now);

  const HelperFailureSummary::Entry* previous = nullptr;
  for (const auto& e : summary.entries) {
    if (!velmoran::ledger::AgentEventValidator::isSupportedProvider(e.provider)) std::abort();
    if (!velmoran::UnicodeText::isSafeLabel(e.code, 64) || e.count < 1) std::abort();
    if (previous && !(std::tie(previous->provider, previous->code) < std::tie(e.provider, e.code))) std::abort();
    previous = &e;
  }
  if (summary.totalCount() > static_cast<std::int64_t>(size / 40 + 1)) std::abort();  // a line is over 40 bytes

  const std::string withProbe = std::string(log) + "\n" + kProbeLine;
  const auto probed = HelperFailureLog::summarize(withProbe, rotation, now);
  if (countOf(probed, "codex", "fuzz_probe") != countOf(summary, "codex", "fuzz_probe") + 1) std::abort();
  if (probed.totalCount() != summary.totalCount() + 1) std::abort();
  return 0;
}
