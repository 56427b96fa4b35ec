/*
 * Records refused changes and answers questions about them. store_conflict turns both sides into
 * JSON text and inserts one row marked unresolved; stored_blocked_tables later finds tables
 * through that same mark. Nothing here clears the mark, so a table stays listed until its rows are
 * changed elsewhere. is_transient works apart from these, sorting lock failures from other errors
 * by their text.
 */
#include "vemo-sync-core/src/engine/conflict.hpp"

#include <sodium.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vemo-sync-core/src/base/logging.hpp"

namespace vemo_sync_core {
namespace {

// The compact JSON array text of one side's data; none when the side has no data.
Result<std::optional<std::string>> data_text(const std::optional<RowValues>& data,
                                             std::string_view what) {
  // Success holding no value, which optional_text later stores as NULL; this keeps a side without
  // data distinct from one whose data is an empty array.
  if (!data) return std::optional<std::string>();
  // An exception from the JSON text is turned into a SyncError here, so callers have only the
  // Result to check.
  try {
    return std::optional<std::string>(data->json_text());
  } catch (const std::exception& e) {
    return fail(SyncError::serialization(std::string("Failed to serialize ") + std::string(what) +
                                         " data: " + e.what()));
  }
}

SqlValue optional_text(const std::optional<std::string>& s) {
  return s ? SqlValue(*s) : SqlValue::null();
}

std::string value_count(const std::optional<RowValues>& data) {
  return data ? std::to_string(data->size()) : "none";
}

}  // namespace

std::string new_uuid_v4() {
  // sodium_init may be called repeatedly and gives 1 when already done, so only a negative result
  // is fatal.
  if (sodium_init() < 0) std::abort();  // no random source at all
  std::array<std::uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  // Keeps the low four bits and forces the high four to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF, so this digit is 8, 9, a
  // or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

Result<std::string> store_conflict(SyncDb& store, std::string_view table,
                                   std::string_view record_id, const ConflictInfo& conflict) {
  std::string id = "conflict_" + new_uuid_v4();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Both sides are serialized before the insert, so a failure leaves no half-filled row.
  auto local = data_text(conflict.your_version.data, "local");
  if (!local) return fail(std::move(local.error()));
  auto winning = data_text(conflict.winning_version.data, "winning");
  if (!winning) return fail(std::move(winning.error()));

  // The values are mail rows (sealed or not): only their counts reach the log.
  logging::info(kConflictLogTarget, "Storing conflict",
                {{"table", std::string(table)},
                 {"record_id", std::string(record_id)},
                 {"winning_values", value_count(conflict.winning_version.data)},
                 {"local_values", value_count(conflict.your_version.data)}});
  // Only a warning: the conflict is still stored, with NULL as its winning data.
  if (!conflict.winning_version.data) {
    logging::warn(kConflictLogTarget,
                  "CONFLICT HAS NO WINNING_DATA for table '" + std::string(table) + "', record '" +
                      std::string(record_id) + "' - this may be a tombstone or hub bug",
                  {{"table", std::string(table)}, {"record_id", std::string(record_id)}});
  }

  // The order must follow the column list of the INSERT below. Both updated_at columns are NULL, a
  // missing winning version is stored as 0, the next 0 marks the row unresolved, and created_at is
  // in whole seconds since the Unix epoch.
  Params params{
      SqlValue(id),
      SqlValue(table),
      SqlValue(record_id),
      optional_text(*local),
      SqlValue(conflict.your_version.device_id),
      SqlValue::null(),
      optional_text(*winning),
      SqlValue(conflict.winning_version.device_id),
      SqlValue::null(),
      SqlValue(conflict.winning_version.version.value_or(0)),
      SqlValue(static_cast<std::int64_t>(0)),
      SqlValue(static_cast<std::int64_t>(now)),
  };
  auto r = store.run(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, local_data, local_device_id, "
      "local_updated_at, winning_data, winning_device_id, winning_updated_at, winning_version, "
      "resolved, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      params);
  if (!r) return fail(std::move(r.error()));
  return id;
}

Result<std::set<std::string>> stored_blocked_tables(SyncDb& store) {
  auto rows = store.query_all_values(
      "SELECT DISTINCT table_name FROM vemosync_conflicts WHERE resolved = 0", {});
  if (!rows) return fail(std::move(rows.error()));
  std::set<std::string> out;
  for (const Row& row : *rows) {
    // A NULL or non-text table name is skipped rather than treated as a failure.
    if (!row.empty() && row[0].as_text() != nullptr) out.insert(*row[0].as_text());
  }
  return out;
}

bool is_transient(const SyncError& error) {
  // The kind is tested first, so another kind of error that happens to quote a lock message does
  // not count.
  if (error.kind() != SyncError::Kind::Database) return false;
  std::string lower = error.text();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // non-ASCII char can have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("database is locked") != std::string::npos ||
         lower.find("database table is locked") != std::string::npos;
}

}  // namespace vemo_sync_core
