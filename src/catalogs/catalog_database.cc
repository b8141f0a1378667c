#include "catalogs/catalog_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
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
// machine steps: a few microseconds of work, and a step that walks a giant
// value's pages to the column after it takes milliseconds.
constexpr int kProgressSteps = 100;
constexpr int kBusyPollMillis = 10;

// What the handlers of one read look at, and what made them end it.
struct ReadWatch {
  std::chrono::steady_clock::time_point deadline;
  const CatalogReadStop* stop = nullptr;
  bool timedOut = false;

  bool stopped() const { return stop != nullptr && stop->stopped(); }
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
    if (sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Err(connection.failure(Code::Unreadable, "query_only " + path));
    }
    sqlite3_busy_handler(db, &onBusy, &watch);
    sqlite3_progress_handler(db, kProgressSteps, &onProgress, &watch);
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

// The longest prefix of a value of `stored` bytes a cut keeps: one byte
// past the budget shows the value is longer and where its last kept scalar
// ends; a UTF-16 text keeps twice the budget, and a little more, so that
// its UTF-8 form still runs past the budget.
std::size_t keptBytes(std::size_t stored, std::size_t maxBytes, bool wide) {
  return wide ? std::min(stored, 2 * maxBytes + 4) & ~std::size_t{1} : std::min(stored, maxBytes + 1);
}

// The values cut() gives. Where the table has a rowid, each place a query
// calls cut(name, rowid, maxBytes, typeof(name)) has a blob handle moved
// from row to row, through which a long text or blob is measured from the
// record's header and read only as far as its budget, whatever its size.
// The call's column-name argument is a constant, so SQLite keeps what is
// hung on it across rows: a pointer to the call's handle, found without
// building or looking up a name. Blob handles open on no other table: there
// cut_<maxBytes>(name) takes the value loaded whole. Its only argument is
// the column, so every such call loads into the one register SQLite lends
// to one-argument calls: one whole value is held at a time, not one per
// column. Lives within one read, on its connection; closes its handles
// before it.
class ColumnCutter {
 public:
  static constexpr const char* kFunction = "cut";

  ColumnCutter(sqlite3* db, std::string table) : db_(db), table_(std::move(table)) {
    // A text of a UTF-16 database is read as stored and handed over as such.
    const Statement encoding(db, "PRAGMA encoding");
    if (encoding.get() != nullptr && sqlite3_step(encoding.get()) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0));
      const std::string_view text = name != nullptr ? name : "UTF-8";
      encoding_ = text == "UTF-16le" ? SQLITE_UTF16LE : text == "UTF-16be" ? SQLITE_UTF16BE : SQLITE_UTF8;
    }
  }
  // After the statements that call cut(), which point at the handles.
  ~ColumnCutter() {
    for (sqlite3_blob* blob : blobs_) sqlite3_blob_close(blob);
  }
  ColumnCutter(const ColumnCutter&) = delete;
  ColumnCutter& operator=(const ColumnCutter&) = delete;

  static std::string wholeFunction(std::size_t maxBytes) { return kFunction + ("_" + std::to_string(maxBytes)); }

  // Makes cut() and the cut_<maxBytes>() of each budget callable by this
  // read's own statements only: never from the file's schema.
  bool install(const std::vector<std::size_t>& wholeBudgets) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
    if (sqlite3_create_function_v2(db_, kFunction, 4, kFlags, this, &ColumnCutter::callInPlace, nullptr, nullptr,
                                   nullptr) != SQLITE_OK) {
      return false;
    }
    for (const std::size_t maxBytes : wholeBudgets) {
      Whole& whole = wholes_.emplace_back(Whole{this, maxBytes});
      if (sqlite3_create_function_v2(db_, wholeFunction(maxBytes).c_str(), 1, kFlags, &whole,
                                     &ColumnCutter::callWhole, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Whole {
    ColumnCutter* cutter;
    std::size_t maxBytes;
  };

  // NULL when the value needs no cut (not a text or blob, or within the
  // budget); otherwise its first bytes, of the value's own type.
  static void callInPlace(sqlite3_context* context, int, sqlite3_value** arguments) {
    // typeof() names a text "text" and a blob "blob"; no other type starts so.
    const auto* type = sqlite3_value_text(arguments[3]);
    const char kind = type != nullptr ? static_cast<char>(type[0]) : '\0';
    if (kind != 't' && kind != 'b') return sqlite3_result_null(context);
    auto* self = static_cast<ColumnCutter*>(sqlite3_user_data(context));
    const auto maxBytes = static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_value_int64(arguments[2])));
    self->cutInPlace(context, arguments[0], sqlite3_value_int64(arguments[1]), maxBytes, kind == 't');
  }

  // The value itself when it needs no cut; otherwise its first bytes.
  static void callWhole(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* whole = static_cast<const Whole*>(sqlite3_user_data(context));
    sqlite3_value* value = arguments[0];
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return sqlite3_result_value(context, value);
    // A text's bytes as loaded, in the database's encoding: neither
    // converted nor copied to add a terminator. The value is a blob to
    // SQLite from here on, so what is handed over is built afresh.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(value));
    const auto stored = static_cast<std::size_t>(sqlite3_value_bytes(value));
    const bool text = type == SQLITE_TEXT;
    whole->cutter->result(context, text, whole->maxBytes, stored, [&](unsigned char* out, std::size_t length) {
      std::copy_n(bytes, length, out);
      return SQLITE_OK;
    });
  }

  void cutInPlace(sqlite3_context* context, sqlite3_value* column, sqlite3_int64 rowid, std::size_t maxBytes,
                  bool text) {
    sqlite3_blob* blob = handle(context, column, rowid);
    if (blob == nullptr) return sqlite3_result_error(context, sqlite3_errmsg(db_), -1);
    const auto stored = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
    // The column as stored, by the COALESCE around the call.
    if (stored <= maxBytes) return sqlite3_result_null(context);
    result(context, text, maxBytes, stored, [&](unsigned char* out, std::size_t length) {
      return sqlite3_blob_read(blob, out, static_cast<int>(length), 0);
    });
  }

  // A text or blob of `stored` bytes as its own type, whole within its
  // budget and cut over it: `read` fills the first bytes kept.
  template <typename Read>
  void result(sqlite3_context* context, bool text, std::size_t maxBytes, std::size_t stored, Read read) const {
    const bool wide = text && encoding_ != SQLITE_UTF8;
    const bool cut = stored > maxBytes;
    std::size_t length = cut ? keptBytes(stored, maxBytes, wide) : stored;
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(std::max<std::size_t>(length, 1)));
    if (bytes == nullptr) return sqlite3_result_error_nomem(context);
    if (const int rc = read(bytes, length); rc != SQLITE_OK) {
      sqlite3_free(bytes);
      return sqlite3_result_error_code(context, rc);
    }
    if (!text) return sqlite3_result_blob64(context, bytes, length, sqlite3_free);
    // A surrogate pair split by the cut loses its first half.
    const auto highByte = [&](std::size_t unit) { return bytes[encoding_ == SQLITE_UTF16LE ? unit + 1 : unit]; };
    if (cut && wide && length >= 2 && (highByte(length - 2) & 0xFC) == 0xD8) length -= 2;
    sqlite3_result_text64(context, reinterpret_cast<char*>(bytes), length, sqlite3_free,
                          static_cast<unsigned char>(wide ? encoding_ : SQLITE_UTF8));
  }

  // The call's handle moved to the row; null, with SQLite's message, on
  // failure. A handle that failed to move stays of no use until the read ends.
  sqlite3_blob* handle(sqlite3_context* context, sqlite3_value* column, sqlite3_int64 rowid) {
    if (auto* slot = static_cast<sqlite3_blob**>(sqlite3_get_auxdata(context, 0))) {
      return sqlite3_blob_reopen(*slot, rowid) == SQLITE_OK ? *slot : nullptr;
    }
    const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(column));
    if (name == nullptr) return nullptr;
    sqlite3_blob*& blob = blobs_.emplace_back(nullptr);
    if (sqlite3_blob_open(db_, "main", table_.c_str(), name, rowid, 0, &blob) != SQLITE_OK) return nullptr;
    sqlite3_set_auxdata(context, 0, &blob, nullptr);
    return blob;
  }

  sqlite3* db_;
  std::string table_;
  int encoding_ = SQLITE_UTF8;
  // One per call site; a deque, so the slots the statement points at stay put.
  std::deque<sqlite3_blob*> blobs_;
  // One per budget of a value loaded whole; a deque, as SQLite points at each.
  std::deque<Whole> wholes_;
};

// Keeps a read's connection attached to its stop while it is open.
class StopAttachment {
 public:
  StopAttachment(CatalogReadStop* stop, sqlite3* db) : stop_(stop), db_(db) {
    if (stop_ != nullptr) stop_->attach(db_);
  }
  ~StopAttachment() {
    if (stop_ != nullptr) stop_->detach(db_);
  }
  StopAttachment(const StopAttachment&) = delete;
  StopAttachment& operator=(const StopAttachment&) = delete;

 private:
  CatalogReadStop* stop_;
  sqlite3* db_;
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
// the file's choosing. Gives the name its rowid goes by: the first of
// SQLite's three that no column takes; none for a table WITHOUT ROWID or
// with all three taken.
Result<std::optional<std::string>, CatalogDatabaseError> checkShape(const Connection& connection,
                                                                    const CatalogTable& table, const ReadWatch& watch) {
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
  std::vector<std::string> all;
  std::vector<std::string> plain;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    auto column =
        lowercased(CatalogDatabase::columnText(columns.get(), 0, CatalogDatabase::kMaxFieldBytes).value_or(""));
    // hidden: 0 for a stored column, 2 and 3 for generated ones.
    if (sqlite3_column_int(columns.get(), 1) == 0) plain.push_back(column);
    all.push_back(std::move(column));
  }
  if (rc != SQLITE_DONE) return Err(connection.failure(Code::Unreadable, "columns of " + name, &watch));
  for (const CatalogColumn& column : table.columns) {
    if (std::find(plain.begin(), plain.end(), lowercased(column.name)) == plain.end()) {
      return Err(failure(Code::UnexpectedShape, name + " has no plain column " + std::string(column.name)));
    }
  }

  const Statement list(db, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  if (list.get() == nullptr) return Err(connection.failure(Code::Unreadable, "kind of " + name, &watch));
  sqlite3_bind_text(list.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(list.get()) != SQLITE_ROW) {
    return Err(connection.failure(Code::Unreadable, "kind of " + name, &watch));
  }
  if (sqlite3_column_int(list.get(), 0) != 0) return std::optional<std::string>();
  for (const char* rowid : {"rowid", "_rowid_", "oid"}) {
    if (std::find(all.begin(), all.end(), rowid) == all.end()) return std::optional<std::string>(rowid);
  }
  return std::optional<std::string>();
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

void CatalogReadStop::stop() {
  std::lock_guard lock(mu_);
  stopped_.store(true);
  for (sqlite3* connection : connections_) sqlite3_interrupt(connection);
}

void CatalogReadStop::attach(sqlite3* connection) {
  std::lock_guard lock(mu_);
  connections_.push_back(connection);
}

void CatalogReadStop::detach(sqlite3* connection) {
  std::lock_guard lock(mu_);
  std::erase(connections_, connection);
}

std::string CatalogCuts::column(const CatalogColumn& column) {
  const std::string name(column.name);
  if (!rowid_) {
    if (std::find(wholeBudgets_.begin(), wholeBudgets_.end(), column.maxBytes) == wholeBudgets_.end()) {
      wholeBudgets_.push_back(column.maxBytes);
    }
    return ColumnCutter::wholeFunction(column.maxBytes) + "(\"" + name + "\")";
  }
  return "COALESCE(" + std::string(ColumnCutter::kFunction) + "('" + name + "', " + *rowid_ + ", " +
         std::to_string(column.maxBytes) + ", typeof(\"" + name + "\")), \"" + name + "\")";
}

std::string CatalogCuts::columns(const CatalogTable& table) {
  std::string out;
  for (const CatalogColumn& c : table.columns) out += (out.empty() ? "" : ",\n       ") + column(c);
  return out;
}

Result<void, CatalogDatabaseError> CatalogDatabase::readRows(const std::string& path, const CatalogTable& table,
                                                             const QueryBuilder& query, int limit,
                                                             const CatalogReadLimits& limits,
                                                             const RowHandler& eachRow) {
  if (!isSafeRegularFile(path)) return Err(failure(Code::Unreadable, path + " is not a regular file"));
  ReadWatch watch{std::chrono::steady_clock::now() + limits.deadline, limits.stop};
  auto connection = Connection::open(path, watch);
  if (!connection.ok()) return Err(connection.error());
  const StopAttachment attached(limits.stop, connection->handle());
  auto shape = checkShape(*connection, table, watch);
  if (!shape.ok()) return Err(shape.error());
  CatalogCuts cuts(std::move(shape.value()));
  const std::string sql = query(cuts);
  ColumnCutter cutter(connection->handle(), std::string(table.name));
  if (!cutter.install(cuts.wholeBudgets_)) return Err(connection->failure(Code::Unreadable, "cut function", &watch));
  const Statement statement(connection->handle(), sql.c_str());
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
