/*
 * Manages a table's snapshot state and can put its rows back in the push queue. Starting a
 * snapshot runs the migration first; reading the version copes with a database where that has not
 * happened yet. Changes that belong together share one transaction, and their failures are passed
 * on as Results.
 */
#include "vemo-sync-core/src/engine/snapshot_state.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::snapshot_state {

Result<void> begin_snapshot(SyncDb& store, std::string_view table) {
  // Runs ahead of the transaction and outside it, so a failure while starting the snapshot does
  // not undo the migration.
  if (auto r = sql::snapshot::migrate_snapshot_state(store); !r) return r;
  auto statements = sql::snapshot::start_snapshot(table);
  if (!statements) return fail(std::move(statements.error()));
  return store.with_transaction(
      [&statements](SyncDb& tx) -> Result<void> { return sql::run_statements(tx, *statements); });
}

Result<std::optional<std::int64_t>> snapshot_version(SyncDb& store, std::string_view table) {
  auto columns = store.table_columns("vemosync_local_state");
  if (!columns) return fail(std::move(columns.error()));
  // Without the column the query below would fail, so its absence is answered as no version rather
  // than as an error.
  if (std::find(columns->begin(), columns->end(), "snapshot_version") == columns->end()) {
    return std::optional<std::int64_t>();
  }
  auto query = sql::snapshot::get_snapshot_version(table);
  if (!query) return fail(std::move(query.error()));
  auto rows = store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) return std::optional<std::int64_t>();
  if (const auto* v = rows->front()[0].as_integer()) return std::optional<std::int64_t>(*v);
  return std::optional<std::int64_t>();
}

Result<std::uint64_t> reoffer_table(SyncDb& store, std::string_view table,
                                    std::string_view pk_column, std::int64_t clock_offset) {
  auto reset = sql::queries::reset_last_synced_version(table);
  if (!reset) return fail(std::move(reset.error()));
  auto seen_query = sql::snapshot::get_lww_seen(table);
  if (!seen_query) return fail(std::move(seen_query.error()));
  std::uint64_t queued = 0;
  // Queueing the rows and resetting the synced version commit together, so neither can take effect
  // alone.
  auto done = store.with_transaction([&](SyncDb& tx) -> Result<void> {
    auto columns = tx.table_columns(table);
    if (!columns) return fail(std::move(columns.error()));
    // A table that does not exist has no columns; nothing is queued then, but the reset still
    // runs.
    if (!columns->empty()) {
      // The latest time taken from the hub, in the queue's local clock; none taken: 0.
      std::int64_t seen = 0;
      auto row = tx.query_one_values(seen_query->sql, seen_query->params);
      if (!row) return fail(std::move(row.error()));
      if (*row && !(*row)->empty()) {
        if (const std::string* text = (**row)[0].as_text()) {
          const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seen);
          // The whole text has to be a number: "12x" parses as 12 but leaves a rest, so it counts
          // as 0, as does a value out of range.
          if (ec != std::errc() || end != text->data() + text->size()) seen = 0;
        }
      }
      std::int64_t fallback = 0;
      // A seen time of 1000 with an offset of -200 gives 800. On overflow the builtin stores a
      // wrapped value, which is replaced by the unshifted time.
      if (__builtin_add_overflow(seen, clock_offset, &fallback)) fallback = seen;
      auto reoffer =
          sql::snapshot::reoffer_rows(table, pk_column, *columns, fallback, clock_offset);
      if (!reoffer) return fail(std::move(reoffer.error()));
      auto ran = tx.run(reoffer->sql, reoffer->params);
      if (!ran) return fail(std::move(ran.error()));
      queued = *ran;
    }
    return sql::run_statement(tx, *reset);
  });
  if (!done) return fail(std::move(done.error()));
  return queued;
}

}  // namespace vemo_sync_core::snapshot_state
