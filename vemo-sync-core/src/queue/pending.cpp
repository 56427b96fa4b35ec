#include "vemo-sync-core/src/queue/pending.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/wire/json_lexer.hpp"

namespace vemo_sync_core {

using nlohmann::json;

Result<PendingChange> PendingChange::from_row(const Row& row) {
  if (row.size() < 8) return fail(SyncError::database("Insufficient columns for PendingChange"));
  static constexpr const char* kTextNames[] = {"id", "table_name", "record_id", "operation",
                                               "device_id"};
  static constexpr const char* kIntNames[] = {"updated_at", "created_at", "gen"};
  const std::string* text[5];
  for (std::size_t i = 0; i < 5; ++i) {
    text[i] = row[i].as_text();
    if (text[i] == nullptr) {
      return fail(SyncError::database(fmt::format("Expected text for {}", kTextNames[i])));
    }
    if (i == 3 && *text[3] != "insert" && *text[3] != "update" && *text[3] != "delete") {
      return fail(SyncError::database("Invalid operation: " + *text[3]));
    }
  }
  const std::int64_t* ints[3];
  for (std::size_t i = 0; i < 3; ++i) {
    ints[i] = row[5 + i].as_integer();
    if (ints[i] == nullptr) {
      return fail(SyncError::database(fmt::format("Expected integer for {}", kIntNames[i])));
    }
  }
  PendingChange c;
  c.id = *text[0];
  c.table_name = *text[1];
  c.record_id = *text[2];
  c.operation = *text[3] == "insert"   ? PendingOperation::Insert
                : *text[3] == "update" ? PendingOperation::Update
                                       : PendingOperation::Delete;
  c.device_id = *text[4];
  c.updated_at = *ints[0];
  c.created_at = *ints[1];
  c.gen = *ints[2];
  if (row.size() > 8) {
    if (const std::string* p = row[8].as_text(); p != nullptr && !p->empty()) c.payload = *p;
  }
  return c;
}

namespace pending {
namespace {

std::string base64(const std::uint8_t* bytes, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "b" envelope's hex as Base64; malformed hex gives null, no or empty hex "".
json blob_from_hex(const json* v) {
  if (v == nullptr || !v->is_string()) return "";
  const std::string& hex = v->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return nullptr;
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return base64(bytes.data(), bytes.size());
}

// Nesting a stored payload may have. The triggers write scalars only, so anything deep is a
// damaged row, refused like text that is not JSON.
constexpr int kPayloadDepth = 64;

// One JSON value at the cursor as a DOM value: numbers as 64-bit integers where they are
// written as one, else as doubles (a magnitude past a double's range is refused); objects
// keep the last of repeated members.
bool read_json(JsonLexer& lex, json& out, int depth) {
  switch (lex.peek()) {
    case '"': {
      std::string text;
      if (!lex.string(&text)) return false;
      out = std::move(text);
      return true;
    }
    case '{': {
      if (!lex.enter(depth)) return false;
      out = json::object();
      lex.ws();
      if (lex.peek() == '}') {
        lex.seek(lex.pos() + 1);
        return true;
      }
      std::string key;
      do {
        if (!lex.key(&key)) return false;
        json value;
        if (!read_json(lex, value, depth + 1)) return false;
        out[key] = std::move(value);
        if (!lex.next_or_close('}')) return false;
      } while (lex.more());
      return true;
    }
    case '[': {
      if (!lex.enter(depth)) return false;
      out = json::array();
      lex.ws();
      if (lex.peek() == ']') {
        lex.seek(lex.pos() + 1);
        return true;
      }
      do {
        json value;
        if (!read_json(lex, value, depth + 1)) return false;
        out.push_back(std::move(value));
        if (!lex.next_or_close(']')) return false;
      } while (lex.more());
      return true;
    }
    case 't':
      out = true;
      return lex.literal("true");
    case 'f':
      out = false;
      return lex.literal("false");
    case 'n':
      out = nullptr;
      return lex.literal("null");
    default: {
      JsonLexer::Number n;
      if (!lex.scan_number(n)) return false;
      if (n.kind == JsonLexer::Number::Kind::Int) {
        out = n.i;
      } else if (n.kind == JsonLexer::Number::Kind::Uint) {
        out = n.u;
      } else {
        // Past a double's range the payload is refused, as text that is not JSON.
        double d = 0;
        if (!lex.to_double(n, d)) return false;
        out = d;
      }
      return true;
    }
  }
}

// Why an envelope is not in the form the capture triggers write, or null when it is: an
// object whose "t" is one of the known kinds and whose "v" holds a value of that kind.
const char* envelope_fault(const std::optional<std::string>& kind, const std::optional<json>& v) {
  if (!kind) return "a value without its kind";
  if (*kind == "null") return nullptr;
  if (*kind != "i" && *kind != "r" && *kind != "t" && *kind != "b") return "an unknown value kind";
  if (!v) return "a value without its content";
  if (*kind == "i") return v->is_number_integer() ? nullptr : "an integer that is not one";
  if (*kind == "r") return v->is_number() ? nullptr : "a real that is not a number";
  if (!v->is_string()) return "a text or blob that is not a string";
  if (*kind == "b" && blob_from_hex(&*v).is_null()) return "a blob that is not hexadecimal";
  return nullptr;
}

// One column's envelope at the cursor: its value when it has a string "t" (repeated
// members: the last counts), or none when the column is left out. When `fault` is given,
// an envelope not in the stored form sets it (and the reading goes on).
bool read_envelope(JsonLexer& lex, std::optional<json>& out, const char** fault = nullptr) {
  out.reset();
  if (lex.peek() != '{') {
    if (fault != nullptr && *fault == nullptr) *fault = "a plain value instead of a typed one";
    return lex.skip(2);
  }
  if (!lex.enter(2)) return false;
  lex.ws();
  std::optional<std::string> kind;
  std::optional<json> v;
  if (lex.peek() == '}') {
    lex.seek(lex.pos() + 1);
  } else {
    std::string key;
    do {
      if (!lex.key(&key)) return false;
      if (key == "t") {
        kind.reset();
        if (lex.peek() == '"') {
          kind.emplace();
          if (!lex.string(&*kind)) return false;
        } else if (!lex.skip(3)) {
          return false;
        }
      } else if (key == "v") {
        v.emplace();
        if (!read_json(lex, *v, 3)) return false;
      } else if (!lex.skip(3)) {
        return false;
      }
      if (!lex.next_or_close('}')) return false;
    } while (lex.more());
  }
  if (fault != nullptr && *fault == nullptr) *fault = envelope_fault(kind, v);
  if (!kind) return true;
  if (*kind == "i" || *kind == "r" || *kind == "t") {
    out = v ? std::move(*v) : json(nullptr);
  } else if (*kind == "b") {
    out = blob_from_hex(v ? &*v : nullptr);
  } else {
    out = json(nullptr);
  }
  return true;
}

// The JSON type a value's first byte shows, as a refusal names it.
const char* type_at(int c) {
  switch (c) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// A stored value as it goes on the wire. Text that is not UTF-8 cannot be written into
// a frame, so it is refused here rather than altered.
Result<json> to_wire_value(const SqlValue& v, std::string_view column, std::string_view record) {
  switch (v.type()) {
    case SqlValue::Type::Null:
      return json(nullptr);
    case SqlValue::Type::Integer:
      return json(*v.as_integer());
    case SqlValue::Type::Real:
      return std::isfinite(*v.as_real()) ? json(*v.as_real()) : json();
    case SqlValue::Type::Text:
      if (!is_valid_utf8(*v.as_text())) {
        return fail(SyncError::serialization(fmt::format(
            "column {} of record {} holds text that is not valid UTF-8", column, record)));
      }
      return json(*v.as_text());
    case SqlValue::Type::Blob:
      return json(base64(v.as_blob()->data(), v.as_blob()->size()));
  }
  return json(nullptr);
}

Result<std::string> read_device_id(SyncDb& db) {
  auto row = db.query_one_values("SELECT value FROM vemosync_meta WHERE key = 'device_id'", {});
  if (!row) return fail(std::move(row.error()));
  if (!*row || (*row)->empty()) return fail(SyncError::database("Device ID not found"));
  const std::string* id = (**row)[0].as_text();
  if (id == nullptr) return fail(SyncError::database("Invalid device_id type"));
  return *id;
}

// A record whose key holds the record id and whose updated_at holds the lww time; every
// other data column is taken from `values` (which holds them all), or is null when there
// are none: the record of a deletion (or of a row that no longer exists).
std::vector<json> fixed_record(const std::vector<std::string>& data_columns,
                               std::string_view primary_key, const PendingChange& change,
                               std::int64_t lww, PayloadSnapshot* values) {
  std::vector<json> rec;
  rec.reserve(data_columns.size() + kReservedColumns.size());
  for (const auto& col : data_columns) {
    if (col == primary_key) {
      rec.emplace_back(change.record_id);
    } else if (col == "updated_at") {
      rec.emplace_back(lww);
    } else if (values != nullptr) {
      rec.push_back(std::move(values->find(col)->second));
    } else {
      rec.emplace_back(nullptr);
    }
  }
  return rec;
}

// Where each data column sits in a `SELECT *` row of the table: its first position among
// the table's columns, or the column count (read as null) when it is none of them.
Result<std::vector<std::size_t>> row_positions(SyncDb& db, std::string_view table,
                                               const std::vector<std::string>& data_columns) {
  auto table_columns = db.table_columns(table);
  if (!table_columns) return fail(std::move(table_columns.error()));
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(table_columns->size());
  for (std::size_t i = 0; i < table_columns->size(); ++i) {
    index.try_emplace((*table_columns)[i], i);
  }
  std::vector<std::size_t> out;
  out.reserve(data_columns.size());
  for (const auto& col : data_columns) {
    auto it = index.find(col);
    out.push_back(it == index.end() ? table_columns->size() : it->second);
  }
  return out;
}

// At least the length of the compact text of a string: each byte that the writer escapes
// counted as its escape. None for text that is not UTF-8 (the writer refuses it).
std::optional<std::uint64_t> string_text_bound(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::uint64_t n = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  }
  return n;
}

// At least the length of a value's compact text; none when the value cannot be written.
std::optional<std::uint64_t> json_text_bound(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return string_text_bound(v.get_ref<const std::string&>());
    case json::value_t::array: {
      std::uint64_t n = 2 + v.size();
      for (const auto& e : v) {
        const auto b = json_text_bound(e);
        if (!b) return std::nullopt;
        n += *b;
      }
      return n;
    }
    case json::value_t::object: {
      std::uint64_t n = 2 + 2 * v.size();
      for (const auto& [key, e] : v.items()) {
        const auto k = string_text_bound(key);
        const auto b = json_text_bound(e);
        if (!k || !b) return std::nullopt;
        n += *k + *b;
      }
      return n;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return 20;
    case json::value_t::number_float:
      return 32;
    case json::value_t::binary:
      return std::nullopt;
    default:  // null, booleans, discarded
      return 5;
  }
}

}  // namespace

std::optional<std::uint64_t> payload_text_bound(std::string_view table,
                                                std::span<const std::string> keys,
                                                std::span<const std::vector<json>> recs) {
  const auto name = string_text_bound(table);
  if (!name) return std::nullopt;
  // {"table":,"schema":,"keys":[],"recs":[]} and the schema's digits.
  std::uint64_t n = 40 + 20 + *name + keys.size() + recs.size();
  for (const auto& key : keys) {
    const auto b = string_text_bound(key);
    if (!b) return std::nullopt;
    n += *b;
  }
  for (const auto& rec : recs) {
    n += 2 + rec.size();
    for (const auto& value : rec) {
      const auto b = json_text_bound(value);
      if (!b) return std::nullopt;
      n += *b;
    }
  }
  return n;
}

bool is_reserved_column(std::string_view column) {
  for (auto r : kReservedColumns) {
    if (r == column) return true;
  }
  return false;
}

Result<std::vector<PendingChange>> read_pending_changes(SyncDb& db, std::string_view table,
                                                        std::optional<std::uint64_t> limit) {
  auto query = sql::queries::get_pending_changes(table, limit);
  if (!query) return fail(std::move(query.error()));
  auto rows = db.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<PendingChange> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto change = PendingChange::from_row(row);
    if (!change) return fail(std::move(change.error()));
    out.push_back(std::move(*change));
  }
  return out;
}

namespace {

// A row that does not decode, as it is shown: its ids, and the decoder's error without the
// one value of the row it can quote (the operation's text).
SetAsideChange set_aside_row(const Row& row, const SyncError& error) {
  SetAsideChange aside;
  if (!row.empty()) {
    if (const std::string* id = row[0].as_text()) aside.id = *id;
  }
  if (row.size() > 2) {
    if (const std::string* record = row[2].as_text()) aside.record_id = *record;
  }
  aside.reason = error.text().starts_with("Invalid operation") ? "Invalid operation" : error.text();
  return aside;
}

}  // namespace

Result<std::vector<PendingChange>> read_pending_changes_page(SyncDb& db, std::string_view table,
                                                             std::uint64_t limit,
                                                             std::uint64_t offset,
                                                             std::vector<SetAsideChange>& set_aside) {
  auto query = sql::queries::get_pending_changes(table, limit, offset);
  if (!query) return fail(std::move(query.error()));
  auto rows = db.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<PendingChange> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto change = PendingChange::from_row(row);
    if (change) {
      out.push_back(std::move(*change));
    } else {
      set_aside.push_back(set_aside_row(row, change.error()));
    }
  }
  return out;
}

Result<std::vector<std::string>> read_pending_ids_page(SyncDb& db, std::string_view table,
                                                       std::uint64_t limit, std::uint64_t offset,
                                                       std::vector<SetAsideChange>& set_aside) {
  // Only the two short columns leave the scan, so the sort that finds the oldest changes
  // carries no payloads; equal times are ordered by id, so pages of one queue never overlap.
  auto query = sql::by_table(
      table,
      "SELECT id, table_name, record_id FROM vemosync_pending WHERE table_name = ? "
      "ORDER BY created_at ASC, id ASC LIMIT " +
          std::to_string(limit) + (offset > 0 ? " OFFSET " + std::to_string(offset) : ""));
  if (!query) return fail(std::move(query.error()));
  auto rows = db.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    if (const std::string* id = row.empty() ? nullptr : row[0].as_text()) {
      out.push_back(*id);
    } else {
      set_aside.push_back(set_aside_row(row, SyncError::database("Expected text for id")));
    }
  }
  return out;
}

Result<std::vector<PendingChange>> read_pending_changes_by_ids(
    SyncDb& db, std::string_view table, std::span<const std::string> ids,
    std::vector<SetAsideChange>& set_aside) {
  std::vector<PendingChange> out;
  if (ids.empty()) return out;
  std::string sql =
      "SELECT id, table_name, record_id, operation, device_id, updated_at, created_at, gen, "
      "payload FROM vemosync_pending WHERE table_name = ? AND id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  auto query = sql::by_table(table, std::move(sql));
  if (!query) return fail(std::move(query.error()));
  for (const auto& id : ids) query->params.emplace_back(id);
  auto rows = db.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto change = PendingChange::from_row(row);
    if (change) {
      out.push_back(std::move(*change));
    } else {
      set_aside.push_back(set_aside_row(row, change.error()));
    }
  }
  return out;
}

namespace {

// The decoder of both forms: `fault`, when given, receives the first envelope that is not
// in the stored form.
Result<PayloadSnapshot> decode_payload(std::string_view payload, const char** fault) {
  // Read with the strict lexer straight into the snapshot: every queued change is decoded
  // when its batch is cut, and a DOM of each envelope would cost more than the push.
  JsonLexer lex(payload, kPayloadDepth);
  const auto refused = [&] {
    return fail(SyncError::database("invalid pending payload snapshot: " + lex.error_text()));
  };
  lex.ws();
  if (lex.peek() != '{') {
    const int first = lex.peek();
    if (!lex.skip(1)) return refused();
    lex.ws();
    if (!lex.at_end()) {
      lex.fail("trailing characters");
      return refused();
    }
    return fail(SyncError::database(fmt::format(
        "invalid pending payload snapshot: expected an object, found {}", type_at(first))));
  }
  PayloadSnapshot out;
  if (!lex.enter(1)) return refused();
  lex.ws();
  if (lex.peek() == '}') {
    lex.seek(lex.pos() + 1);
  } else {
    std::string column;
    std::optional<json> value;
    do {
      if (!lex.key(&column) || !read_envelope(lex, value, fault)) return refused();
      // A repeated column: the last envelope counts, also when it leaves the column out.
      if (value) {
        out.insert_or_assign(column, std::move(*value));
      } else if (auto it = out.find(column); it != out.end()) {
        out.erase(it);
      }
      if (!lex.next_or_close('}')) return refused();
    } while (lex.more());
  }
  lex.ws();
  if (!lex.at_end()) {
    lex.fail("trailing characters");
    return refused();
  }
  return out;
}

}  // namespace

Result<PayloadSnapshot> decode_payload_snapshot(std::string_view payload) {
  return decode_payload(payload, nullptr);
}

Result<PushablePayload> decode_pushable_payload(std::string_view payload,
                                                PendingOperation operation,
                                                std::span<const std::string> table_columns,
                                                std::string_view primary_key) {
  const char* fault = nullptr;
  auto snapshot = decode_payload(payload, &fault);
  if (!snapshot) return fail(SyncError::database("payload does not decode"));
  if (fault != nullptr) {
    return fail(SyncError::database(std::string("payload holds ") + fault));
  }
  PushablePayload out;
  if (operation == PendingOperation::Insert) {
    // An insert goes up whole: one that lacks a column of the table (captured before the
    // column was added, or damaged) is sent from the current row instead.
    out.whole_row = std::ranges::any_of(
        table_columns, [&](const std::string& c) { return !snapshot->contains(c); });
  } else if (operation == PendingOperation::Update) {
    // An update that names no column besides the key would go up as the key alone.
    const bool names_a_column = std::ranges::any_of(table_columns, [&](const std::string& c) {
      return c != primary_key && snapshot->contains(c);
    });
    if (!names_a_column) {
      return fail(SyncError::database("payload of an update names no column of the table"));
    }
  }
  if (!out.whole_row) out.snapshot = std::move(*snapshot);
  return out;
}

Result<std::int64_t> lww_time(std::int64_t updated_at, std::int64_t clock_offset) {
  std::int64_t lww;
  if (__builtin_sub_overflow(updated_at, clock_offset, &lww)) {
    return fail(SyncError::protocol(
        fmt::format("clock offset {} puts updated_at {} out of range", clock_offset, updated_at)));
  }
  return lww;
}

Result<PushChangesPayload> build_push_payload_for_columns(
    SyncDb& db, std::string_view table, const std::vector<PendingChange>& changes,
    std::uint32_t schema, std::uint64_t limit_bytes, std::string_view primary_key,
    std::int64_t clock_offset, const std::vector<std::string>& columns) {
  std::vector<std::optional<PayloadSnapshot>> decoded(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].operation == PendingOperation::Delete || !changes[i].payload) continue;
    auto snapshot = decode_payload_snapshot(*changes[i].payload);
    if (!snapshot) return fail(std::move(snapshot.error()));
    decoded[i] = std::move(*snapshot);
  }
  return build_push_payload_decoded(db, table, changes, decoded, schema, limit_bytes, primary_key,
                                    clock_offset, columns);
}

Result<PushChangesPayload> build_push_payload_decoded(
    SyncDb& db, std::string_view table, const std::vector<PendingChange>& changes,
    std::vector<std::optional<PayloadSnapshot>>& decoded, std::uint32_t schema,
    std::uint64_t limit_bytes, std::string_view primary_key, std::int64_t clock_offset,
    const std::vector<std::string>& columns) {
  PushChangesPayload out;
  out.table = std::string(table);
  out.schema = schema;
  if (changes.empty()) return out;

  auto device_id = read_device_id(db);
  if (!device_id) return fail(std::move(device_id.error()));

  std::vector<std::string> data_columns;
  for (const auto& c : columns) {
    if (!is_reserved_column(c)) data_columns.push_back(c);
  }
  std::vector<std::string> keys = data_columns;
  keys.insert(keys.end(), kReservedColumns.begin(), kReservedColumns.end());

  // The row path's select and column positions, made on its first use and kept for the
  // rest of the batch.
  std::optional<sql::Statement> select_row;
  std::optional<std::vector<std::size_t>> positions;

  std::vector<std::vector<json>> recs;
  recs.reserve(changes.size());
  for (std::size_t n = 0; n < changes.size(); ++n) {
    const PendingChange& change = changes[n];
    auto lww = lww_time(change.updated_at, clock_offset);
    if (!lww) return fail(std::move(lww.error()));
    std::vector<json> rec;
    bool deleted = change.operation == PendingOperation::Delete;
    bool built = deleted;
    if (deleted) rec = fixed_record(data_columns, primary_key, change, *lww, nullptr);

    if (!built && n < decoded.size() && decoded[n]) {
      PayloadSnapshot* snapshot = &*decoded[n];
      bool complete = !snapshot->empty();
      for (const auto& col : data_columns) complete = complete && snapshot->contains(col);
      if (complete) {
        rec = fixed_record(data_columns, primary_key, change, *lww, snapshot);
        built = true;
      }
    }

    if (!built) {
      if (!select_row) {
        auto query = sql::queries::select_app_record(table, change.record_id, primary_key);
        if (!query) return fail(std::move(query.error()));
        select_row = std::move(*query);
      }
      select_row->params.assign(1, SqlValue(change.record_id));
      auto row = db.query_one_values(select_row->sql, select_row->params);
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        if (!positions) {
          auto found = row_positions(db, table, data_columns);
          if (!found) return fail(std::move(found.error()));
          positions = std::move(*found);
        }
        rec.reserve(keys.size());
        for (std::size_t c = 0; c < data_columns.size(); ++c) {
          const std::size_t i = (*positions)[c];
          if (i >= (*row)->size()) {
            rec.emplace_back(nullptr);
            continue;
          }
          auto value = to_wire_value((**row)[i], data_columns[c], change.record_id);
          if (!value) return fail(std::move(value.error()));
          rec.push_back(std::move(*value));
        }
      } else {
        deleted = true;  // the row is gone: push it as deleted at the lww time
        rec = fixed_record(data_columns, primary_key, change, *lww, nullptr);
      }
    }

    rec.emplace_back(*device_id);
    rec.emplace_back(deleted ? json(*lww) : json(nullptr));
    rec.emplace_back(0);
    rec.emplace_back(*lww);
    recs.push_back(std::move(rec));
  }

  auto trimmed = trim_payload_size(table, schema, std::move(keys), std::move(recs), limit_bytes);
  if (!trimmed) return fail(std::move(trimmed.error()));
  out.keys = std::move(trimmed->keys);
  out.recs = std::move(trimmed->recs);
  return out;
}

Result<TrimmedPayload> trim_payload_size(std::string_view table, std::int64_t schema,
                                         std::vector<std::string> keys,
                                         std::vector<std::vector<json>> recs,
                                         std::uint64_t limit_bytes) {
  while (recs.size() >= 2) {
    // Most batches are far below the limit: a bound on the text's length settles that
    // without writing the text, which is then written once, when it is sent.
    if (const auto bound = payload_text_bound(table, keys, recs); bound && *bound <= limit_bytes) {
      break;
    }
    auto text = push_payload_text({table, keys, recs, schema});
    if (!text) return fail(std::move(text.error()));
    if (text->size() <= limit_bytes) break;
    std::size_t before = recs.size();
    recs.resize(before / 2);
    if (before < 4) break;  // one record left: it goes whatever its size
  }
  return TrimmedPayload{std::move(keys), std::move(recs)};
}

namespace {

// Runs a delete built for `pairs.size()` (key, gen) pairs with the pairs bound after the
// statement's own parameters.
template <typename Pairs>
Result<void> delete_pairs(SyncDb& db, Result<sql::Statement> statement, const Pairs& pairs) {
  if (!statement) return fail(std::move(statement.error()));
  Params params = std::move(statement->params);
  params.reserve(params.size() + 2 * pairs.size());
  for (const auto& [key, gen] : pairs) {
    params.emplace_back(key);
    params.emplace_back(gen);
  }
  auto ran = db.run(statement->sql, params);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace

Result<void> delete_applied_pending_with_gen(
    SyncDb& db, std::string_view table,
    const std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  if (pairs.empty()) return {};
  return delete_pairs(db, sql::queries::delete_pending_by_record_ids_and_gen(table, pairs.size()),
                      pairs);
}

std::vector<AckedChange> acknowledged_changes(const StringList& applied,
                                              std::span<const PendingChange> sent) {
  std::unordered_set<std::string_view> named(applied.begin(), applied.end());
  std::vector<AckedChange> out;
  std::unordered_set<std::string_view> taken;
  for (const PendingChange& change : sent) {
    if (!named.contains(change.record_id) || !taken.insert(change.id).second) continue;
    out.push_back({change.id, change.gen});
  }
  return out;
}

Result<void> delete_acknowledged(SyncDb& db, std::string_view table,
                                 std::span<const AckedChange> acked) {
  if (acked.empty()) return {};
  return delete_pairs(db, sql::queries::delete_pending_by_ids_and_gen(table, acked.size()), acked);
}

}  // namespace pending
}  // namespace vemo_sync_core
