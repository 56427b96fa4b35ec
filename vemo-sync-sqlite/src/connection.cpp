#include "vemo-sync-sqlite/src/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "vemo-sync-core/src/base/utf8.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_sqlite {

using vemo_sync_core::fail;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncError;

namespace {

std::string lossy_cstr(const char* s) { return utf8_lossy(s ? std::string_view(s) : ""); }

// The text of a failure SQLite just reported for `sql`. A statement that SQLite could
// not compile, with the position of the fault known, names the text and the offset.
// Read before the statement is reset: resetting forgets the offset.
SyncError failure(sqlite3* db, int rc, std::string_view sql) {
  std::string message = lossy_cstr(sqlite3_errmsg(db));
  const int offset = sqlite3_error_offset(db);
  if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
    return SyncError::database(fmt::format("{} in {} at offset {}", message, sql, offset));
  }
  return SyncError::database(std::move(message));
}

SyncError parameter_count_error(std::size_t got, std::size_t needed) {
  return SyncError::database(
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
}

SyncError returned_rows_error() {
  return SyncError::database("Execute returned results - did you mean to call query?");
}

// Statements worth keeping prepared: the data statements and transaction control.
// Anything else (schema changes, pragmas, attach) is prepared afresh each time, so a
// pragma's answer is never one compiled against an older schema.
bool is_cacheable(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) {
    ++i;
  }
  std::string word;
  while (i < sql.size() && word.size() < 9) {
    char c = sql[i++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    word.push_back(c);
  }
  static constexpr std::array<std::string_view, 10> kWords = {
      "SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE",
      "WITH",   "VALUES", "BEGIN",  "COMMIT", "ROLLBACK"};
  for (auto w : kWords) {
    if (word == w) return true;
  }
  return false;
}

int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  switch (value.type()) {
    case SqlValue::Type::Null:
      return sqlite3_bind_null(stmt, index);
    case SqlValue::Type::Integer:
      return sqlite3_bind_int64(stmt, index, *value.as_integer());
    case SqlValue::Type::Real:
      return sqlite3_bind_double(stmt, index, *value.as_real());
    case SqlValue::Type::Text: {
      const auto& s = *value.as_text();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case SqlValue::Type::Blob: {
      const auto& b = *value.as_blob();
      // An empty blob must stay a zero-length BLOB: a null data pointer would bind NULL.
      if (b.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
  }
  return SQLITE_MISUSE;
}

// Reads a column by the storage class of the value in this row.
SqlValue read_column(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(stmt, col));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return SqlValue(utf8_lossy(std::string_view(p ? p : "", p ? n : 0)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return SqlValue(vemo_sync_core::Blob(p, p + (p ? n : 0)));
    }
    default:
      return SqlValue::null();
  }
}

Row read_row(sqlite3_stmt* stmt, int columns) {
  Row row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) row.push_back(read_column(stmt, i));
  return row;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Nearly every text is valid UTF-8, most of it ASCII: runs of good bytes are found first
  // (ASCII eight bytes at a time) and copied whole; only a bad sequence is written anew.
  std::string out;
  std::size_t copied = 0;  // bytes[0, copied) are in out
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed;
    const std::size_t len = vemo_sync_core::utf8::sequence_length(bytes, i, &consumed);
    if (len) {
      i += len;
      continue;
    }
    if (out.empty()) out.reserve(n + 2);
    out.append(bytes.substr(copied, i - copied));
    out.append("\xEF\xBF\xBD");
    i += consumed;
    copied = i;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

// ---- StatementCache ----

StatementCache::~StatementCache() { clear(); }

sqlite3_stmt* StatementCache::find(std::string_view sql) {
  auto it = entries_.find(sql);
  if (it == entries_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.stmt;
}

void StatementCache::insert(std::string_view sql, sqlite3_stmt* stmt) {
  if (entries_.size() >= kCapacity) {
    auto oldest = entries_.find(std::string_view(lru_.back()));
    sqlite3_finalize(oldest->second.stmt);
    entries_.erase(oldest);
    lru_.pop_back();
  }
  lru_.emplace_front(sql);
  entries_.emplace(lru_.front(), Entry{stmt, lru_.begin()});
}

void StatementCache::evict(std::string_view sql) {
  auto it = entries_.find(sql);
  if (it == entries_.end()) return;
  sqlite3_finalize(it->second.stmt);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void StatementCache::clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
  lru_.clear();
}

// ---- Statement ----

// One prepared statement in use by one operation. On destruction a cached statement is
// reset with its bindings cleared (or evicted after a failure), any other is finalised.
class Connection::Statement {
 public:
  Statement(Connection* conn, std::string_view sql, sqlite3_stmt* stmt, bool cached)
      : conn_(conn), sql_(sql), stmt_(stmt), cached_(cached) {}
  Statement(Statement&& o) noexcept
      : conn_(o.conn_), sql_(o.sql_), stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!stmt_) return;
    if (!cached_) {
      sqlite3_finalize(stmt_);
    } else if (failed_) {
      conn_->cache_.evict(sql_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  // A text of only whitespace or comments compiles to no statement at all.
  bool empty() const { return stmt_ == nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // One step; SQLITE_ROW, SQLITE_DONE, or the failure.
  Result<int> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    failed_ = true;
    return fail(failure(conn_->db_, rc, sql_));
  }

  void mark_failed() { failed_ = true; }

 private:
  Connection* conn_;
  std::string_view sql_;
  sqlite3_stmt* stmt_;
  bool cached_;
  bool failed_ = false;
};

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<Connection::Statement> Connection::prepare_bound(std::string_view sql,
                                                        const Params& params) {
  sqlite3_stmt* stmt = nullptr;
  const bool cacheable = is_cacheable(sql);
  bool cached = false;
  if (cacheable) {
    stmt = cache_.find(sql);
    cached = stmt != nullptr;
  }
  if (!stmt) {
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(failure(db_, rc, sql));
    }
    if (stmt && cacheable) {
      cache_.insert(sql, stmt);
      cached = true;
    }
  }
  Statement statement(this, sql, stmt, cached);

  const std::size_t needed =
      stmt ? static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) : 0;
  if (params.size() != needed) {
    // Binding stops at the first value without a placeholder, so that value counts.
    return fail(parameter_count_error(std::min(params.size(), needed + 1), needed));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int rc = bind(stmt, static_cast<int>(i + 1), params[i]);
    if (rc != SQLITE_OK) {
      statement.mark_failed();
      return fail(failure(db_, rc, sql));
    }
  }
  return statement;
}

Result<void> Connection::execute(std::string_view sql) {
  auto rows = run(sql, {});
  if (!rows) return fail(std::move(rows.error()));
  return {};
}

Result<std::uint64_t> Connection::run(std::string_view sql, const Params& params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  if (stmt->empty()) return 0;
  auto rc = stmt->step();
  if (!rc) return fail(std::move(rc.error()));
  if (*rc == SQLITE_ROW) return fail(returned_rows_error());
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<std::optional<Row>> Connection::query_one_values(std::string_view sql,
                                                        const Params& params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  if (stmt->empty()) return std::nullopt;
  auto rc = stmt->step();
  if (!rc) return fail(std::move(rc.error()));
  if (*rc == SQLITE_DONE) return std::nullopt;
  // The column count is read after the first step: a statement re-prepared for a changed
  // schema may have a different one than before.
  return read_row(stmt->get(), sqlite3_column_count(stmt->get()));
}

Result<std::vector<Row>> Connection::query_all_values(std::string_view sql, const Params& params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<Row> rows;
  if (stmt->empty()) return rows;
  int columns = -1;
  for (;;) {
    auto rc = stmt->step();
    if (!rc) return fail(std::move(rc.error()));
    if (*rc == SQLITE_DONE) break;
    if (columns < 0) columns = sqlite3_column_count(stmt->get());
    rows.push_back(read_row(stmt->get(), columns));
  }
  return rows;
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string_view rest = sql;
  while (!rest.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(failure(db_, rc, rest));
    }
    const std::string_view current = rest;
    rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
    if (!stmt) {
      // Only whitespace or comments were left.
      if (rest.size() == current.size()) break;
      continue;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      SyncError e = failure(db_, rc, current);
      sqlite3_finalize(stmt);
      return fail(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Connection::table_column_types(
    std::string_view table) {
  if (!vemo_sync_core::validation::is_valid_identifier(table)) {
    return fail(SyncError::invalid_table_name(std::string(table)));
  }
  auto rows = query_all_values(fmt::format("PRAGMA table_info({})", table), {});
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string name;
    std::string type;
    if (row.size() > 1 && row[1].as_text()) name = *row[1].as_text();
    if (row.size() > 2 && row[2].as_text()) {
      type = *row[2].as_text();
      for (auto& c : type) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    out.emplace_back(std::move(name), std::move(type));
  }
  return out;
}

Result<std::vector<std::string>> Connection::table_columns(std::string_view table) {
  auto types = table_column_types(table);
  if (!types) return fail(std::move(types.error()));
  std::vector<std::string> names;
  names.reserve(types->size());
  for (auto& [name, type] : *types) names.push_back(std::move(name));
  return names;
}

}  // namespace vemo_sync_sqlite
