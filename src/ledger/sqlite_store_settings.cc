// Settings, notification receipts, lookups and health reporting.
#include <sqlite3.h>

#include "ledger/sqlite_store.h"
#include "platform/unicode_text.h"

namespace velmoran::ledger {

Result<std::optional<std::string>, StoreError> SQLiteStore::settingData(std::string_view key) {
  if (db_ == nullptr) return std::optional<std::string>();
  return statements_->firstText("SELECT value_json FROM settings WHERE key = ?", {SQLiteValue::text(key)});
}

Result<void, StoreError> SQLiteStore::setSettingData(std::string_view bytes, std::string_view key) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  const std::string text = UnicodeText::replacingInvalidUtf8(bytes);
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
  return stepped.ok() && *stepped == SQLiteStatement::Step::Row;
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
  if (*stepped != SQLiteStatement::Step::Row) return Err(lastError(db_.get()));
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
