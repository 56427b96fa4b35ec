#include "vemo-sync-core/src/pull/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/pull/defer.hpp"
#include "vemo-sync-core/src/pull/guard.hpp"
#include "vemo-sync-core/src/pull/restore.hpp"
#include "vemo-sync-core/src/pull/upsert.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::pull {
namespace {

constexpr std::string_view kSeenInsert =
    "INSERT OR IGNORE INTO vemosync_snapshot_seen (table_name, record_id) VALUES (?, ?)";
constexpr std::string_view kSeenDelete =
    "DELETE FROM vemosync_snapshot_seen WHERE table_name = ? AND record_id = ?";

bool in_snapshot_mode(const ChangesPayload& page) {
  return page.snapshot && page.snapshot_version.has_value();
}

// Runs the parent check; returns the deferral error when a dependent table holds
// protected rows.
Result<void> check_parent(const PullContext& ctx) {
  SkipLog deferral;
  if (auto r = defer::parent_mutation_blocked(ctx, deferral); !r) return r;
  if (!deferral.empty()) return fail(defer::rollback_no_cursor(ctx, deferral));
  return {};
}

// The latest last-writer-wins time among the page's records, if any holds one.
std::optional<std::int64_t> latest_lww(const ChangesPayload& page) {
  const auto at = key_position(page.keys, "_lww_ts");
  if (!at) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (const auto& record : page.recs) {
    if (*at >= record.size()) continue;
    const RowValue& v = record[*at];
    if (!v.is_number() || v.number_kind() != RowValue::NumberKind::Int) continue;
    latest = std::max(latest.value_or(v.as_int()), v.as_int());
  }
  return latest;
}

Result<void> apply_snapshot_records(const PullContext& ctx, PageWriter& writer,
                                    const ProtectedSet& protected_set, SkipLog& skipped) {
  for (const Record& record : ctx.page.recs) {
    auto id = writer.record_id(record);
    if (!id) return fail(std::move(id.error()));
    const bool deletion = writer.is_deletion(record);
    if (*id) {
      // Protected records are recorded too, so the end of the snapshot never deletes them.
      auto seen = ctx.store.run(deletion ? kSeenDelete : kSeenInsert,
                                {SqlValue(ctx.page.table), SqlValue(**id)});
      if (!seen) return fail(std::move(seen.error()));
    }
    if (auto r = writer.apply_record(record, *id, deletion, protected_set, skipped); !r) return r;
  }
  return {};
}

Result<void> apply_page(const PullContext& ctx) {
  auto protected_set = protected_keys(ctx.store, ctx.page.table);
  if (!protected_set) return fail(std::move(protected_set.error()));
  if (auto r = ctx.store.execute(sql::queries::disable_triggers()); !r) return r;

  SkipLog skipped;
  const bool has_records = !ctx.page.recs.empty();
  if (in_snapshot_mode(ctx.page)) {
    if (auto r = ctx.store.execute(sql::snapshot::create_snapshot_seen_table()); !r) return r;
    bool needs_parent_check = has_records;
    // A complete page without records: only the unseen rows decide, and nothing is
    // written before they are deleted, so the keys read here serve the delete too.
    std::optional<std::vector<std::string>> unseen;
    if (!has_records && ctx.page.complete) {
      auto read = restore::unseen_keys(ctx);
      if (!read) return fail(std::move(read.error()));
      needs_parent_check = !read->empty();
      unseen = std::move(*read);
    }
    if (needs_parent_check) {
      if (auto r = check_parent(ctx); !r) return r;
    }
    PageWriter writer(ctx);
    if (auto r = apply_snapshot_records(ctx, writer, *protected_set, skipped); !r) return r;
    if (ctx.page.complete) {
      if (auto r =
              restore::delete_unseen_rows(ctx, writer, *protected_set, skipped, std::move(unseen));
          !r) {
        return r;
      }
      auto finish = sql::snapshot::finish_snapshot(ctx.page.table);
      if (!finish) return fail(std::move(finish.error()));
      if (auto r = sql::run_statements(ctx.store, *finish); !r) return r;
    } else {
      auto pin = sql::snapshot::set_snapshot_version(ctx.page.table, *ctx.page.snapshot_version);
      if (!pin) return fail(std::move(pin.error()));
      if (auto r = sql::run_statement(ctx.store, *pin); !r) return r;
    }
  } else {
    if (has_records) {
      if (auto r = check_parent(ctx); !r) return r;
    }
    if (auto r = apply_incremental(ctx, *protected_set, skipped); !r) return r;
    // An incremental page always ends any snapshot state of the table.
    auto clear = sql::snapshot::clear_snapshot_version(ctx.page.table);
    if (!clear) return fail(std::move(clear.error()));
    if (auto r = sql::run_statement(ctx.store, *clear); !r) return r;
  }

  if (!skipped.empty()) {
    logging::warn(kLogTarget, "Pull batch applied with skipped protected record(s)",
                  {{"table", ctx.page.table},
                   {"version", std::to_string(ctx.page.version)},
                   {"skipped", skipped.summary()}});
  }
  // Kept for a hub that loses its state: a row this device holds without a time of its
  // own is offered back at the latest time it took from the hub (see the sync cycle).
  if (const auto lww = latest_lww(ctx.page)) {
    auto note = sql::snapshot::note_lww_seen(ctx.page.table, *lww);
    if (!note) return fail(std::move(note.error()));
    if (auto r = sql::run_statement(ctx.store, *note); !r) return r;
  }
  if (auto r = ctx.store.execute(sql::queries::enable_triggers()); !r) return r;
  auto advance = sql::queries::update_last_synced_version(ctx.page.table, ctx.page.version);
  if (!advance) return fail(std::move(advance.error()));
  return sql::run_statement(ctx.store, *advance);
}

}  // namespace

Result<void> apply_pull_changes_with_tables(SyncDb& store, const ChangesPayload& page,
                                            std::string_view pk_column,
                                            const std::vector<std::string>& synced_tables) {
  const ColumnSet blob_columns = blob_columns_for_table(store, page.table);
  auto columns = store.table_columns(page.table);
  if (!columns) return fail(std::move(columns.error()));
  const ColumnSet local_columns(columns->begin(), columns->end());
  const std::string pk(pk_column);
  // Capture is switched off and on again inside this one transaction: a failure anywhere
  // rolls the switch back with the rows, so capture is never left off.
  return store.with_transaction([&](SyncDb& tx) -> Result<void> {
    const PullContext ctx{tx, page, blob_columns, local_columns, pk, synced_tables};
    return apply_page(ctx);
  });
}

}  // namespace vemo_sync_core::pull
