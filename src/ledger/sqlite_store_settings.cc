// Settings, notification receipts, lookups and health reporting.
#include <sqlite3.h>

#include "ledger/sqlite_store.h"

namespace velmoran::ledger {

namespace {

// The bytes as UTF-8 text: each maximal ill-formed subpart becomes U+FFFD,
// the way the settings' readers decode them anyway.
std::string utf8WithReplacement(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const unsigned char c = at(i + good);
      const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (good == length) out.append(bytes.substr(i, length));
    else out += kReplacement;
    i += good;
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>, StoreError> SQLiteStore::settingData(std::string_view key) {
  if (db_ == nullptr) return std::optional<std::string>();
  return statements_->firstText("SELECT value_json FROM settings WHERE key = ?", {SQLiteValue::text(key)});
}

Result<void, StoreError> SQLiteStore::setSettingData(std::string_view bytes, std::string_view key) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  const std::string text = utf8WithReplacement(bytes);
  // No transaction of its own: inside another operation's it joins that one.
  return statements_->execute(
      "INSERT INTO settings (key, value_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
      {SQLiteValue::text(key), SQLiteValue::text(text), SQLiteValue::integer(nowMillis())});
}

Result<bool, StoreError> SQLiteStore::claimNotification(std::string_view key, std::string_view kind) {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  // One insert-or-ignore: two claims of a key can never both win.
  auto inserted = statements_->execute(
      "INSERT OR IGNORE INTO notification_receipts (notification_key, kind, created_at) VALUES (?, ?, ?)",
      {SQLiteValue::text(key), SQLiteValue::text(kind), SQLiteValue::integer(nowMillis())});
  if (!inserted.ok()) return Err(inserted.error());
  return sqlite3_changes(db_.get()) > 0;
}

Result<bool, StoreError> SQLiteStore::containsEvent(const NormalizedEvent& event) {
  if (db_ == nullptr) return false;
  auto stmt = statements_->bound(
      "SELECT 1 FROM task_events WHERE provider_id = ? AND event_id = ? AND payload_digest = ? LIMIT 1",
      {SQLiteValue::text(event.provider), SQLiteValue::text(event.eventID), SQLiteValue::text(event.payloadDigest)});
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  // A read that fails on a damaged file counts as "not stored": the event is
  // then kept in memory rather than dropped.
  return stepped.ok() && *stepped == SQLiteStatement::Step::row;
}

Result<std::optional<std::string>, StoreError> SQLiteStore::storedEventPayloadJSON(std::string_view provider,
                                                                                   std::string_view eventID) {
  if (db_ == nullptr) return std::optional<std::string>();
  return statements_->firstText("SELECT payload_json FROM task_events WHERE provider_id = ? AND event_id = ? LIMIT 1",
                                 {SQLiteValue::text(provider), SQLiteValue::text(eventID)});
}

Result<std::string, StoreError> SQLiteStore::integrityCheck() {
  if (db_ == nullptr) return std::string("snapshot");
  auto stmt = SQLiteStatement::prepare(db_.get(), "PRAGMA integrity_check");
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = stmt->step();
  if (!stepped.ok()) return Err(stepped.error());
  if (*stepped != SQLiteStatement::Step::row) return Err(lastError(db_.get()));
  if (stmt->isNull(0)) return std::string("unknown");
  return stmt->text(0);
}

std::optional<std::string> SQLiteStore::statusNotice() const {
  if (isReadOnly_) {
    return std::string(hasSnapshot_ ? "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化"
                                    : "本地数据库只读，无法持久化新事件");
  }
  return snapshotWriteError_;
}

}  // namespace velmoran::ledger
