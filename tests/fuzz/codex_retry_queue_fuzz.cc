// Feeds arbitrary bytes to the stored Codex retry queue's decoder, as a
// damaged settings row would. A queue it accepts must survive its own
// stored form unchanged, or a restart would resurrect or lose retries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/codex_retry_record.h"

using velmoran::state::CodexRetryQueueCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto records = CodexRetryQueueCodec::decode(input);
  if (!records) return 0;
  const auto stored = CodexRetryQueueCodec::encode(*records);
  if (!stored) std::abort();
  const auto again = CodexRetryQueueCodec::decode(*stored);
  if (!again || *again != *records) std::abort();
  if (CodexRetryQueueCodec::encode(*again) != stored) std::abort();
  return 0;
}
