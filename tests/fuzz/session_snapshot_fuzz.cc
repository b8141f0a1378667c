// Feeds arbitrary bytes to the session snapshot reader, as the store does
// with whatever lies in sessions.snapshot.json at start-up. Whatever it
// accepts must keep the file's limits and survive encode, decode unchanged:
// the store writes the list back out as it was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/agent_event_validator.h"
#include "ledger/session_snapshot_file.h"
#include "platform/unicode_text.h"

using velmoran::UnicodeText;
using velmoran::ledger::AgentEventValidator;
using velmoran::ledger::SessionSnapshotFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto sessions = SessionSnapshotFile::decode(input);
  if (!sessions) return 0;
  if (sessions->size() > SessionSnapshotFile::kMaxSessions) std::abort();
  for (const auto& session : *sessions) {
    if (!UnicodeText::isSafeLabel(session.sessionID, SessionSnapshotFile::kMaxSessionIDBytes)) std::abort();
    if (!AgentEventValidator::isSupportedProvider(session.provider)) std::abort();
  }
  (void)SessionSnapshotFile::eligibleSessions(*sessions);
  const auto again = SessionSnapshotFile::decode(SessionSnapshotFile::encode(*sessions));
  if (!again || *again != *sessions) std::abort();
  return 0;
}
