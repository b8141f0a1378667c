#include "catalogs/catalog_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <utf8proc.h>

#include "platform/sha256.h"
#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

struct FileFacts {
  std::optional<std::int64_t> modifiedNanos;
  std::uint64_t size = 0;
};

// lstat, so a symbolic link is seen as one and never followed.
std::optional<struct stat> linkStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

FileFacts factsOf(const struct stat& st) {
  return {std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_size)};
}

// The scalar starting at `bytes`, and its length; the text is valid UTF-8.
utf8proc_int32_t scalarAt(std::string_view text, std::size_t offset, std::size_t* length) {
  utf8proc_int32_t c = 0;
  const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                     static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
  *length = used > 0 ? static_cast<std::size_t>(used) : 1;
  return used > 0 ? c : -1;
}

// Unicode categories Z*, and U+000A to U+000D and U+0085: what trimming removes.
bool isTrimmed(utf8proc_int32_t c) {
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  if (c < 0) return false;
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool isLineBreak(utf8proc_int32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Category Zs and TAB: where a title is split into words.
bool isSpaceSeparator(utf8proc_int32_t c) { return c == 0x09 || (c >= 0 && utf8proc_category(c) == UTF8PROC_CATEGORY_ZS); }

bool isControl(utf8proc_int32_t c) {
  if (c < 0) return true;
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
}

using Code = CatalogDatabaseError::Code;

CatalogDatabaseError failure(Code code, std::string detail) { return {code, std::move(detail)}; }

// How often the deadline and the stop flag are looked at, in virtual
// machine steps: well under a millisecond of work.
constexpr int kProgressSteps = 1000;
constexpr int kBusyPollMillis = 10;

// What the handlers of one read look at, and what made them end it.
struct ReadWatch {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool timedOut = false;

  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  // True, and noted, once the read must end.
  bool ended() {
    if (stopped()) return true;
    if (std::chrono::steady_clock::now() < deadline) return false;
    timedOut = true;
    return true;
  }
};

int onProgress(void* context) { return static_cast<ReadWatch*>(context)->ended() ? 1 : 0; }

// Waits out a writer's lock for the busy timeout, but not past a stop.
int onBusy(void* context, int tries) {
  const auto* watch = static_cast<ReadWatch*>(context);
  if (watch->stopped() || tries * kBusyPollMillis >= CatalogDatabase::kBusyTimeoutMillis) return 0;
  sqlite3_sleep(kBusyPollMillis);
  return 1;
}

// A read-only connection to another tool's database: no symbolic link
// followed, queries only, nothing of the file's schema trusted, every step
// watched; closed with the object.
class Connection {
 public:
  static Result<Connection, CatalogDatabaseError> open(const std::string& path, ReadWatch& watch) {
    sqlite3* db = nullptr;
    // NOFOLLOW: a link swapped in after the safe-file test is refused too.
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK || db == nullptr) return Err(connection.failure(Code::Unreadable, "open " + path));
    // Views, triggers and the functions a schema may call run nothing the
    // file asks for; the connection cannot alter the file either.
    for (const auto& [option, value] : {std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, {SQLITE_DBCONFIG_DEFENSIVE, 1},
                                       {SQLITE_DBCONFIG_ENABLE_VIEW, 0}, {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}}) {
      if (sqlite3_db_config(db, option, value, static_cast<int*>(nullptr)) != SQLITE_OK) {
        return Err(connection.failure(Code::Unreadable, "configure " + path));
      }
    }
    sqlite3_busy_handler(db, &onBusy, &watch);
    sqlite3_progress_handler(db, kProgressSteps, &onProgress, &watch);
    if (sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Err(connection.failure(Code::Unreadable, "query_only " + path));
    }
    return connection;
  }
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3* handle() const { return db_; }

  // The error for a failed step: an interrupt is the watch's, else SQLite's message.
  CatalogDatabaseError failure(Code code, const std::string& what, const ReadWatch* watch = nullptr) const {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    if (watch != nullptr && watch->stopped()) return {Code::Stopped, what + ": stopped"};
    if (watch != nullptr && watch->timedOut) return {Code::TimedOut, what + ": past the deadline"};
    return {code, what + ": " + message};
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One prepared statement, finalized with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The table is an ordinary one (not a view, not a virtual table) and has
// every column, each stored rather than computed from an expression of
// the file's choosing.
Result<void, CatalogDatabaseError> checkShape(const Connection& connection, const CatalogTable& table,
                                              const ReadWatch& watch) {
  sqlite3* db = connection.handle();
  const std::string name(table.name);
  const Statement kind(db, "SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  if (kind.get() == nullptr) return Err(connection.failure(Code::Unreadable, "schema of " + name, &watch));
  sqlite3_bind_text(kind.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(kind.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return Err(connection.failure(Code::Unreadable, "schema of " + name, &watch));
  }
  // Only the statement's first words are looked at.
  constexpr std::size_t kKindBytes = 64;
  const auto type = rc == SQLITE_ROW ? CatalogDatabase::columnText(kind.get(), 0, kKindBytes) : std::nullopt;
  const auto sql = rc == SQLITE_ROW ? CatalogDatabase::columnText(kind.get(), 1, kKindBytes) : std::nullopt;
  // SQLite stores the statement with "CREATE TABLE" in upper case; a
  // virtual table's reads "CREATE VIRTUAL TABLE".
  if (!type) return Err(failure(Code::UnexpectedShape, name + " is missing"));
  if (type != "table" || !sql || !sql->starts_with("CREATE TABLE")) {
    const std::string what = type == "table" ? "a virtual table" : "a " + *type;
    return Err(failure(Code::UnexpectedShape, name + " is " + what + ", not a plain table"));
  }

  const Statement columns(db, "SELECT name, hidden FROM pragma_table_xinfo(?1)");
  if (columns.get() == nullptr) return Err(connection.failure(Code::Unreadable, "columns of " + name, &watch));
  sqlite3_bind_text(columns.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> plain;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    // hidden: 0 for a stored column, 2 and 3 for generated ones.
    if (sqlite3_column_int(columns.get(), 1) != 0) continue;
    const auto column = CatalogDatabase::columnText(columns.get(), 0, CatalogDatabase::kMaxFieldBytes);
    plain.push_back(lowercased(column.value_or("")));
  }
  if (rc != SQLITE_DONE) return Err(connection.failure(Code::Unreadable, "columns of " + name, &watch));
  for (const std::string_view column : table.columns) {
    if (std::find(plain.begin(), plain.end(), lowercased(column)) == plain.end()) {
      return Err(failure(Code::UnexpectedShape, name + " has no plain column " + std::string(column)));
    }
  }
  return {};
}

}  // namespace

bool CatalogDatabase::isSafeRegularFile(const std::string& path) {
  const auto st = linkStatus(path);
  return st && S_ISREG(st->st_mode);
}

std::optional<CatalogDatabaseStamp> CatalogDatabase::currentStamp(const std::string& path) {
  const auto main = linkStatus(path);
  if (!main || !S_ISREG(main->st_mode)) return std::nullopt;
  CatalogDatabaseStamp stamp;
  const FileFacts mainFacts = factsOf(*main);
  stamp.mainModifiedNanos = mainFacts.modifiedNanos;
  stamp.mainSize = mainFacts.size;
  if (const auto wal = linkStatus(path + "-wal"); wal && S_ISREG(wal->st_mode)) {
    const FileFacts walFacts = factsOf(*wal);
    stamp.walModifiedNanos = walFacts.modifiedNanos;
    stamp.walSize = walFacts.size;
  }
  return stamp;
}

std::string CatalogDatabaseError::description() const {
  switch (code) {
    case Code::Unreadable: return "无法读取会话数据库";
    case Code::UnexpectedShape: return "会话数据库的结构无法识别";
    case Code::TimedOut: return "读取会话数据库超时";
    case Code::Stopped: return "会话数据库读取已停止";
  }
  return {};
}

Result<void, CatalogDatabaseError> CatalogDatabase::readRows(const std::string& path, const CatalogTable& table,
                                                             const char* query, int limit,
                                                             const CatalogReadLimits& limits,
                                                             const RowHandler& eachRow) {
  if (!isSafeRegularFile(path)) return Err(failure(Code::Unreadable, path + " is not a regular file"));
  ReadWatch watch{std::chrono::steady_clock::now() + limits.deadline, limits.stop};
  auto connection = Connection::open(path, watch);
  if (!connection.ok()) return Err(connection.error());
  if (auto shape = checkShape(*connection, table, watch); !shape.ok()) return shape;
  const Statement statement(connection->handle(), query);
  if (statement.get() == nullptr) return Err(connection->failure(Code::UnexpectedShape, "prepare", &watch));
  sqlite3_bind_int(statement.get(), 1, clampedLimit(limit));
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    eachRow(statement.get(), watch.deadline);
    // The work on a row runs between steps, where SQLite's handler sees nothing.
    if (watch.ended()) return Err(connection->failure(Code::Unreadable, "read " + path, &watch));
  }
  if (rc != SQLITE_DONE) return Err(connection->failure(Code::Unreadable, "read " + path, &watch));
  return {};
}

std::optional<std::string> CatalogDatabase::columnText(sqlite3_stmt* row, int column, std::size_t maxBytes) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::nullopt;
  const std::string_view whole(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  return std::string(UnicodeText::prefixOfBytes(whole, maxBytes));
}

std::size_t CatalogDatabase::columnBytes(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return 0;
  return static_cast<std::size_t>(sqlite3_column_bytes(row, column));
}

std::string_view CatalogDatabase::trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isTrimmed(scalarAt(text, begin, &length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the lead byte of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!isTrimmed(scalarAt(text, start, &length)) || start + length != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> CatalogDatabase::safeTrimmedText(const std::optional<std::string>& text,
                                                            std::size_t maxBytes) {
  if (!text) return std::nullopt;
  const std::string_view value = trimmed(*text);
  if (!UnicodeText::isSafeLabel(value, maxBytes)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> CatalogDatabase::lastPathComponent(std::string_view path, std::size_t maxBytes) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!UnicodeText::isSafeLabel(name, maxBytes)) return std::nullopt;
  return std::string(name);
}

std::string CatalogDatabase::digest(std::string_view text) { return "sha256:" + Sha256::hex(text); }

std::optional<std::string> CatalogDatabase::finishTitle(std::string_view input) {
  const std::string valid = UnicodeText::replacingInvalidUtf8(input);
  // Map scalars and fold the words in one pass.
  std::string out;
  out.reserve(valid.size());
  bool pendingSpace = false;
  for (std::size_t offset = 0; offset < valid.size();) {
    std::size_t length = 0;
    const utf8proc_int32_t c = scalarAt(valid, offset, &length);
    if (isLineBreak(c) || c == 0x09 || isSpaceSeparator(c)) {
      pendingSpace = !out.empty();
    } else if (!isControl(c)) {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(valid, offset, length);
    }
    offset += length;
  }
  if (out.empty()) return std::nullopt;
  std::size_t characters = kMaxTitleCharacters;
  std::string_view title = UnicodeText::prefixOfCharacters(out, characters);
  while (title.size() > kMaxTitleBytes && characters > 0) title = UnicodeText::prefixOfCharacters(out, --characters);
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

}  // namespace velmoran::catalogs
