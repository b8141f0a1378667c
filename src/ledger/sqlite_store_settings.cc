// Settings, notification receipts, lookups and health reporting.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "ledger/sqlite_store.h"
#include "platform/unicode_text.h"

namespace velmoran::ledger {

// With no database the answer is an empty optional and not an error, so it does not tell a caller
// whether the key was ever stored.
Result<std::optional<std::string>, StoreError> SQLiteStore::settingData(std::string_view key) {
  if (db_ == nullptr) return std::optional<std::string>();
  return statements_->firstText("SELECT value_json FROM settings WHERE key = ?", {SQLiteValue::text(key)});
}

Result<void, StoreError> SQLiteStore::setSettingData(std::string_view bytes, std::string_view key) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  // SQLite does not check that bound text is UTF-8, so bad sequences are replaced before they
  // reach the table.
  const std::string text = UnicodeText::replacingInvalidUtf8(bytes);
  // No transaction of its own: inside another operation's it joins that one.
  return statements_->execute(
      "INSERT INTO settings (key, value_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
      {SQLiteValue::text(key), SQLiteValue::text(text), SQLiteValue::integer(nowMillis())});
}

// True goes to the caller whose insert made the receipt, false to one that finds the key taken. A
// failed write is an error, so it cannot be mistaken for a duplicate.
Result<bool, StoreError> SQLiteStore::claimNotification(std::string_view key, std::string_view kind) {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  // One insert-or-ignore: two claims of a key can never both win.
  auto inserted = statements_->execute(
      "INSERT OR IGNORE INTO notification_receipts (notification_key, kind, created_at) VALUES (?, ?, ?)",
      {SQLiteValue::text(key), SQLiteValue::text(kind), SQLiteValue::integer(nowMillis())});
  if (!inserted.ok()) return Err(inserted.error());
  // Counts the rows of the connection's last finished write, so no other write may come between: a
  // new receipt gives 1, an ignored one 0.
  return sqlite3_changes(db_.get()) > 0;
}

// The digest is part of the match: an event id stored with a different payload answers false, so
// false does not mean that the id is free.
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

// Matches without the digest, so it also finds the payload of an event that containsEvent calls
// not stored because its content differs.
Result<std::optional<std::string>, StoreError> SQLiteStore::storedEventPayloadJSON(std::string_view provider,
                                                                                   std::string_view eventID) {
  if (db_ == nullptr) return std::optional<std::string>();
  return statements_->firstText("SELECT payload_json FROM task_events WHERE provider_id = ? AND event_id = ? LIMIT 1",
                                 {SQLiteValue::text(provider), SQLiteValue::text(eventID)});
}

// SQLite answers "ok" for a sound file and otherwise lists problems row by row; only the first row
// is returned. "snapshot" means that no database is open.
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

namespace {

constexpr const char* kReadOnlyHeld = "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化";

// Why the events held back wait, and what ends the wait.
std::string waitingNotice(const StoreError& cause, std::size_t waiting) {
  const std::string count = std::to_string(waiting) + " 个新事件暂存内存，";
  // Causes without a SQLite code become SQLITE_OK, which no case names, and go on to the checks
  // after the switch. Extended codes are folded first: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff
  // = 5, SQLITE_BUSY.
  switch (cause.code == StoreError::Code::Sqlite ? cause.primarySqliteCode() : SQLITE_OK) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "本地数据库被其他程序占用，写入失败；" + count + "解除占用后自动写入";
    case SQLITE_FULL: return "磁盘空间不足，本地数据库写入失败；" + count + "腾出空间后自动写入";
    case SQLITE_READONLY: return kReadOnlyHeld;
    default: break;
  }
  if (cause.code == StoreError::Code::ReadOnly) return kReadOnlyHeld;
  return "本地数据库写入失败：" + cause.description() + "；" + count + "稍后自动重试";
}

}  // namespace

std::optional<std::string> SQLiteStore::statusNotice() const {
  std::vector<std::string> parts;
  // Stands apart from the checks below: the new ledger can itself be read-only or have events
  // waiting.
  if (damagedCopy_) {
    parts.push_back("本地数据库已损坏，需要处理：损坏的文件已原样保留为 " + damagedCopy_->fileName + "；已新建账本，迁回 " +
                    std::to_string(damagedCopy_->sessions) + " 个会话、" + std::to_string(damagedCopy_->events) +
                    " 个事件");
  }
  // One state at most is told, and the order matters. listSessions sets isReadOnly_ along with
  // damaged_ on corruption, so testing read-only first would hide the damage; the backlog comes
  // before it because its text has the cause.
  if (damaged_) {
    parts.emplace_back("本地数据库已损坏，需要处理：损坏的文件无法另存，新事件仅保留在内存");
  } else if (backlog_.waiting > 0 && backlog_.cause) {
    parts.push_back(waitingNotice(*backlog_.cause, backlog_.waiting));
  } else if (isReadOnly_) {
    parts.emplace_back(hasSnapshot_ ? kReadOnlyHeld : "本地数据库只读，无法持久化新事件");
  }
  if (backlog_.dropped > 0) {
    parts.push_back("暂存已满，最早的 " + std::to_string(backlog_.dropped) + " 个新事件已丢弃");
  }
  // A failed snapshot write is told only when there is nothing else to say; if there was none
  // either, the result is empty.
  if (parts.empty()) return snapshotWriteError_;
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "；" + parts[i];
  return text;
}

}  // namespace velmoran::ledger
