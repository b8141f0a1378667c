#include "catalogs/catalog_database.h"

#include <sys/stat.h>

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

// A read-only connection to another tool's database: no symbolic link
// followed, queries only, 400 ms busy timeout; closed with the object.
class Connection {
 public:
  static std::optional<Connection> open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOFOLLOW: a link swapped in after the safe-file test is refused too.
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK || db == nullptr) return std::nullopt;
    sqlite3_busy_timeout(db, CatalogDatabase::kBusyTimeoutMillis);
    if (sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    return connection;
  }
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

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

void CatalogDatabase::readRows(const std::string& path, const char* query, int limit,
                               const std::function<void(sqlite3_stmt* row)>& eachRow) {
  if (!isSafeRegularFile(path)) return;
  const auto connection = Connection::open(path);
  if (!connection) return;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection->handle(), query, -1, &statement, nullptr) == SQLITE_OK && statement != nullptr) {
    sqlite3_bind_int(statement, 1, clampedLimit(limit));
    while (sqlite3_step(statement) == SQLITE_ROW) eachRow(statement);
  }
  sqlite3_finalize(statement);
}

std::optional<std::string> CatalogDatabase::columnText(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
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
