// The pending queue: decoding the rows that the capture triggers leave in
// vemosync_pending, building the push payload of a batch, and deleting what the hub
// has applied.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {

enum class PendingOperation { Insert, Update, Delete };

// One queued local change.
struct PendingChange {
  std::string id;
  std::string table_name;
  std::string record_id;
  PendingOperation operation = PendingOperation::Insert;
  std::string device_id;
  std::int64_t updated_at = 0;  // Unix seconds
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t gen = 0;         // rises with every capture of the record
  // The captured values: a JSON object of column name -> {"t": kind, "v": value}.
  std::optional<std::string> payload;

  // Decodes a row in the column order of queries::get_pending_changes. Failures are
  // Database errors naming the column at fault.
  static Result<PendingChange> from_row(const Row& row);

  bool operator==(const PendingChange&) const = default;
};

namespace pending {

// Appended, in this order, to every pushed record; a table column of one of these names
// is never sent from the table, and a pulled value under one is never written into a
// local table. Names compare exactly (case-sensitive).
inline constexpr std::array<std::string_view, 4> kReservedColumns = {"device_id", "deleted_at",
                                                                     "sync_version", "_lww_ts"};
bool is_reserved_column(std::string_view column);

// Column name -> value, as the pending payload captured it (BLOBs as standard Base64).
using PayloadSnapshot = std::map<std::string, nlohmann::json, std::less<>>;

// The table's pending changes, oldest created_at first, at most `limit` many.
[[nodiscard]] Result<std::vector<PendingChange>> read_pending_changes(
    SyncDb& db, std::string_view table, std::optional<std::uint64_t> limit);

// A queued change that cannot be pushed as it is stored (a row that does not decode, or
// a payload that does not). It stays in the queue untouched, so nothing of it is lost and
// a person can still find it; only its pending id and record id are ever shown, never
// its contents.
struct SetAsideChange {
  std::string id;         // the pending row's id ("" when it is not text)
  std::string record_id;  // ("" when it is not text)
  std::string reason;     // the decoder's error, which names no value of the row
};

// One page of the table's queue (`limit` rows after the first `offset`), oldest first.
// A row that does not decode goes to `set_aside` instead of failing the read.
[[nodiscard]] Result<std::vector<PendingChange>> read_pending_changes_page(
    SyncDb& db, std::string_view table, std::uint64_t limit, std::uint64_t offset,
    std::vector<SetAsideChange>& set_aside);

// The ids of one page of the table's queue (`limit` rows after the first `offset`),
// oldest first and equal times by id, read without the rows' payloads. A row whose id is
// not text goes to `set_aside`.
[[nodiscard]] Result<std::vector<std::string>> read_pending_ids_page(
    SyncDb& db, std::string_view table, std::uint64_t limit, std::uint64_t offset,
    std::vector<SetAsideChange>& set_aside);

// The table's queued changes among `ids`, by primary key, in no particular order; ids no
// longer queued are missing. A row that does not decode goes to `set_aside`.
[[nodiscard]] Result<std::vector<PendingChange>> read_pending_changes_by_ids(
    SyncDb& db, std::string_view table, std::span<const std::string> ids,
    std::vector<SetAsideChange>& set_aside);

// Decodes a pending payload. Envelopes without a string "t" are left out; "i", "r", "t"
// give their "v" as it is; "b" turns hex into standard Base64 (malformed hex gives null,
// a missing or empty "v" the empty string); any other kind gives null.
// Text that is not a JSON object: Database "invalid pending payload snapshot: ...".
[[nodiscard]] Result<PayloadSnapshot> decode_payload_snapshot(std::string_view payload);

// A payload the push may send: its decoded values, or none when the change is to go up
// whole from the table's current row.
struct PushablePayload {
  std::optional<PayloadSnapshot> snapshot;
  bool whole_row = false;
};

// Decodes a queued change's payload for the push, which sends only what the capture
// triggers could have written: an object of typed values whose kinds are known and whose
// contents are of their kind. An update must name a column of the table besides the key;
// an insert that lacks a column of the table goes up whole from the row. Anything else is
// a Database error whose text says what is wrong without quoting the payload.
[[nodiscard]] Result<PushablePayload> decode_pushable_payload(
    std::string_view payload, PendingOperation operation,
    std::span<const std::string> table_columns, std::string_view primary_key);

// The last-writer-wins time of a change: updated_at minus the clock offset. An offset
// that would carry it outside the signed 64-bit range is a Protocol error.
[[nodiscard]] Result<std::int64_t> lww_time(std::int64_t updated_at, std::int64_t clock_offset);

// Builds the push payload of one batch: keys are the batch's columns without the
// reserved names, then the reserved names; one record per change (deletes and vanished
// rows as deletions at the lww time, complete payloads from the payload, others from the
// current row), stamped with this device's id; then trimmed to the size limit.
// Nothing is written to the store.
[[nodiscard]] Result<PushChangesPayload> build_push_payload_for_columns(
    SyncDb& db, std::string_view table, const std::vector<PendingChange>& changes,
    std::uint32_t schema, std::uint64_t limit_bytes, std::string_view primary_key,
    std::int64_t clock_offset, const std::vector<std::string>& columns);

// build_push_payload_for_columns over payloads decoded beforehand: `decoded` holds one
// entry per change (none: no payload), and the values a record takes are moved out of it.
[[nodiscard]] Result<PushChangesPayload> build_push_payload_decoded(
    SyncDb& db, std::string_view table, const std::vector<PendingChange>& changes,
    std::vector<std::optional<PayloadSnapshot>>& decoded, std::uint32_t schema,
    std::uint64_t limit_bytes, std::string_view primary_key, std::int64_t clock_offset,
    const std::vector<std::string>& columns);

// At least the length of push_payload_text of these members, found without writing the
// text; none when some text in them is not UTF-8 (the writer refuses it).
std::optional<std::uint64_t> payload_text_bound(std::string_view table,
                                                std::span<const std::string> keys,
                                                std::span<const std::vector<nlohmann::json>> recs);

struct TrimmedPayload {
  std::vector<std::string> keys;
  std::vector<std::vector<nlohmann::json>> recs;
};

// Halves the records (keeping the first half) while the payload's JSON text is longer
// than limit_bytes; a single record is kept whatever its size. Text that cannot be
// written (invalid UTF-8) is a Serialization error.
[[nodiscard]] Result<TrimmedPayload> trim_payload_size(
    std::string_view table, std::int64_t schema, std::vector<std::string> keys,
    std::vector<std::vector<nlohmann::json>> recs, std::uint64_t limit_bytes);

// Deletes the table's pending rows named by (record id, pushed gen) pairs whose gen has
// not risen above the pushed one. No pairs: the store is not touched.
[[nodiscard]] Result<void> delete_applied_pending_with_gen(
    SyncDb& db, std::string_view table,
    const std::vector<std::pair<std::string, std::int64_t>>& pairs);

// A pushed change that the hub applied: its queue row and the gen that was pushed.
struct AckedChange {
  std::string id;  // the pending row's primary key
  std::int64_t gen = 0;
  bool operator==(const AckedChange&) const = default;
};

// The changes of `sent` whose record ids the hub names in `applied`, each once, in batch
// order. Every queued row of a named record counts (a record can have a second row under
// an id form of earlier versions); names of records not in `sent` are passed over.
std::vector<AckedChange> acknowledged_changes(const StringList& applied,
                                              std::span<const PendingChange> sent);

// Takes acknowledged changes off the table's queue by primary key, each only while its gen
// has not risen above the pushed one (a change made since stays queued and goes again).
// No changes: the store is not touched.
[[nodiscard]] Result<void> delete_acknowledged(SyncDb& db, std::string_view table,
                                               std::span<const AckedChange> acked);

}  // namespace pending
}  // namespace vemo_sync_core
