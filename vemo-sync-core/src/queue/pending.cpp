#include "vemo-sync-core/src/queue/pending.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "vemo-sync-core/src/sql/queries.hpp"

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
json blob_from_hex(const json& envelope) {
  auto v = envelope.find("v");
  if (v == envelope.end() || !v->is_string()) return "";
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

}  // namespace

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
      continue;
    }
    SetAsideChange aside;
    if (!row.empty()) {
      if (const std::string* id = row[0].as_text()) aside.id = *id;
    }
    if (row.size() > 2) {
      if (const std::string* record = row[2].as_text()) aside.record_id = *record;
    }
    // The operation's text is the one value the decoder's error quotes; it is the row's
    // contents, so it is not passed on.
    aside.reason = change.error().text().starts_with("Invalid operation")
                       ? "Invalid operation"
                       : change.error().text();
    set_aside.push_back(std::move(aside));
  }
  return out;
}

Result<PayloadSnapshot> decode_payload_snapshot(std::string_view payload) {
  json doc;
  try {
    doc = json::parse(payload);
  } catch (const json::exception& e) {
    return fail(SyncError::database(std::string("invalid pending payload snapshot: ") + e.what()));
  }
  if (!doc.is_object()) {
    return fail(SyncError::database(fmt::format(
        "invalid pending payload snapshot: expected an object, found {}", doc.type_name())));
  }
  PayloadSnapshot out;
  for (auto& [column, envelope] : doc.items()) {
    if (!envelope.is_object()) continue;
    auto t = envelope.find("t");
    if (t == envelope.end() || !t->is_string()) continue;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "i" || kind == "r" || kind == "t") {
      auto v = envelope.find("v");
      out.emplace(column, v == envelope.end() ? json(nullptr) : std::move(*v));
    } else if (kind == "b") {
      out.emplace(column, blob_from_hex(envelope));
    } else {
      out.emplace(column, nullptr);
    }
  }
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
  for (const PendingChange& change : changes) {
    auto lww = lww_time(change.updated_at, clock_offset);
    if (!lww) return fail(std::move(lww.error()));
    std::vector<json> rec;
    bool deleted = change.operation == PendingOperation::Delete;
    bool built = deleted;
    if (deleted) rec = fixed_record(data_columns, primary_key, change, *lww, nullptr);

    if (!built && change.payload) {
      auto snapshot = decode_payload_snapshot(*change.payload);
      if (!snapshot) return fail(std::move(snapshot.error()));
      bool complete = !snapshot->empty();
      for (const auto& col : data_columns) complete = complete && snapshot->contains(col);
      if (complete) {
        rec = fixed_record(data_columns, primary_key, change, *lww, &*snapshot);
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
    auto text = push_payload_text({table, keys, recs, schema});
    if (!text) return fail(std::move(text.error()));
    if (text->size() <= limit_bytes) break;
    std::size_t before = recs.size();
    recs.resize(before / 2);
    if (before < 4) break;  // one record left: it goes whatever its size
  }
  return TrimmedPayload{std::move(keys), std::move(recs)};
}

Result<void> delete_applied_pending_with_gen(
    SyncDb& db, std::string_view table,
    const std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  if (pairs.empty()) return {};
  auto statement = sql::queries::delete_pending_by_record_ids_and_gen(table, pairs.size());
  if (!statement) return fail(std::move(statement.error()));
  Params params = std::move(statement->params);
  params.reserve(params.size() + 2 * pairs.size());
  for (const auto& [record_id, gen] : pairs) {
    params.emplace_back(record_id);
    params.emplace_back(gen);
  }
  auto ran = db.run(statement->sql, params);
  if (!ran) return fail(std::move(ran.error()));
  return {};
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
                                 const std::vector<AckedChange>& acked) {
  if (acked.empty()) return {};
  auto statement = sql::queries::delete_pending_by_ids_and_gen(table, acked.size());
  if (!statement) return fail(std::move(statement.error()));
  Params params = std::move(statement->params);
  params.reserve(params.size() + 2 * acked.size());
  for (const auto& [id, gen] : acked) {
    params.emplace_back(id);
    params.emplace_back(gen);
  }
  auto ran = db.run(statement->sql, params);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace pending
}  // namespace vemo_sync_core
