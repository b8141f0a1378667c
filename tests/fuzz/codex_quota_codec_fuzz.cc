// Feeds arbitrary bytes to the Codex rate-limit codec, as the app-server's
// answer to "account/rateLimits/read" and as a stored window name. A
// snapshot it reads keeps its ranges and reads the same again from the
// response it stands for; a window name it writes gives back its slot and
// length, or the ledger would file quota under another window.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "catalogs/codex_quota_snapshot_codec.h"
#include "platform/canonical_json.h"
#include "platform/unicode_text.h"

namespace {

using nlohmann::json;
using velmoran::CanonicalJson;
using velmoran::Instant;
using velmoran::catalogs::CodexQuotaSnapshot;
using velmoran::catalogs::CodexQuotaSnapshotCodec;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkName(std::string_view slot, std::optional<int> minutes) {
  const std::string name = CodexQuotaSnapshotCodec::storedWindowName(slot, minutes);
  require(CodexQuotaSnapshotCodec::storedWindowSlot(name) == slot);
  require(CodexQuotaSnapshotCodec::storedWindowDurationMinutes(name) == minutes);
  const std::string label = CodexQuotaSnapshotCodec::displayWindowName(minutes);
  require(!label.empty() && velmoran::UnicodeText::isValidUtf8(label));
}

// The window as the app-server writes it; the reset time in seconds.
json window(int remaining, std::optional<int> minutes, std::optional<Instant> resetsAt) {
  json out = {{"usedPercent", 100 - remaining}};
  if (minutes) out["windowDurationMins"] = *minutes;
  if (resetsAt) out["resetsAt"] = static_cast<double>(resetsAt->millis) / 1000.0;
  return out;
}

void checkSnapshot(const CodexQuotaSnapshot& snapshot) {
  const auto& s = snapshot;
  require(s.primaryRemainingPercent || s.secondaryRemainingPercent);
  require(s.primaryRemainingPercent || (!s.primaryWindowDurationMinutes && !s.primaryResetAt));
  require(s.secondaryRemainingPercent || (!s.secondaryWindowDurationMinutes && !s.secondaryResetAt));
  json limits = json::object();
  for (const auto& [percent, minutes, resetsAt, slot] :
       {std::tuple(s.primaryRemainingPercent, s.primaryWindowDurationMinutes, s.primaryResetAt, "primary"),
        std::tuple(s.secondaryRemainingPercent, s.secondaryWindowDurationMinutes, s.secondaryResetAt, "secondary")}) {
    if (!percent) continue;
    require(*percent >= 0 && *percent <= 100);
    require(!minutes || *minutes >= 1);
    checkName(slot, minutes);
    limits[slot] = window(*percent, minutes, resetsAt);
  }
  // Seconds as a double keep every millisecond only well below 2^53 of them.
  const auto exact = [](const std::optional<Instant>& at) { return !at || std::abs(at->millis) < (1LL << 50); };
  if (!exact(s.primaryResetAt) || !exact(s.secondaryResetAt)) return;
  const auto again = CodexQuotaSnapshotCodec::parseRateLimits(json{{"result", {{"rateLimits", limits}}}});
  require(again == snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto snapshot = CodexQuotaSnapshotCodec::parseRateLimits(input);
  if (const auto parsed = CanonicalJson::parse(input)) {
    require(CodexQuotaSnapshotCodec::parseRateLimits(*parsed) == snapshot);
  } else {
    require(!snapshot);
  }
  if (snapshot) checkSnapshot(*snapshot);

  // The input as a stored window name: what it reads as writes back the same.
  const auto slot = CodexQuotaSnapshotCodec::storedWindowSlot(input);
  const auto minutes = CodexQuotaSnapshotCodec::storedWindowDurationMinutes(input);
  require(!slot || !slot->empty());
  if (slot && slot->find(':') == std::string::npos) checkName(*slot, minutes);
  return 0;
}
