/*
 * Settles one conflict in two stages. The winning values are first checked and converted into a
 * list of column writes, before anything in the database is changed. One transaction then removes
 * the pushed pending change, stops if another change of the record is still queued, and otherwise
 * updates, inserts or deletes the local row with capture switched off. The outcome is reported and
 * logged after the transaction has succeeded.
 */
#include "vemo-sync-core/src/engine/accept_hub.hpp"

#include <optional>
#include <utility>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/engine/record_write.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core {

std::string_view outcome_name(AcceptOutcome outcome) {
  switch (outcome) {
    case AcceptOutcome::Applied:
      return "Applied";
    case AcceptOutcome::Deleted:
      return "Deleted";
    case AcceptOutcome::Superseded:
      return "Superseded";
  }
  return "Superseded";
}

Result<AcceptOutcome> accept_hub_version(SyncDb& store, std::string_view table,
                                         std::string_view pk_column,
                                         const std::vector<std::string>& pushed_columns,
                                         const ConflictInfo& conflict, std::int64_t pushed_gen) {
  const std::string& record_id = conflict.record_id;
  // The write action; none means the hub's version is a deletion.
  std::optional<std::pair<std::vector<std::string>, std::vector<SqlValue>>> write;
  if (const auto& data = conflict.winning_version.data) {
    std::vector<std::string> filtered;
    for (const std::string& c : pushed_columns) {
      if (!pending::is_reserved_column(c)) filtered.push_back(c);
    }
    // Values carry no column names and are matched by position, so a differing count would put
    // them into the wrong columns.
    if (data->size() != filtered.size()) {
      return fail(SyncError::protocol("Winning data for table '" + std::string(table) + "' has " +
                                      std::to_string(data->size()) + " values for " +
                                      std::to_string(filtered.size()) + " pushed columns"));
    }
    const pull::ColumnSet blobs = pull::blob_columns_for_table(store, table);
    const RowView row = data->view();
    std::vector<std::string> columns;
    std::vector<SqlValue> values;
    for (std::size_t i = 0; i < filtered.size(); ++i) {
      // The index runs over filtered, so it stays in step with the data past the skipped key: for
      // columns id and title with key id, row[0] is passed over and row[1] goes to title. The key
      // itself comes from record_id.
      if (filtered[i] == pk_column) continue;
      columns.push_back(filtered[i]);
      values.push_back(pull::json_value_to_sql_value(row[i], blobs.contains(filtered[i])));
    }
    write.emplace(std::move(columns), std::move(values));
  }

  AcceptOutcome outcome = AcceptOutcome::Superseded;
  auto tx = store.with_transaction([&](SyncDb& db) -> Result<void> {
    // This has to come before the count below, or the change that was just pushed could be taken
    // for a newer one.
    if (auto r = pending::delete_applied_pending_with_gen(db, table, {{record_id, pushed_gen}});
        !r) {
      return r;
    }
    auto queued = db.query_one_values(
        "SELECT COUNT(*) FROM vemosync_pending WHERE table_name = ? AND record_id = ?",
        {SqlValue(table), SqlValue(record_id)});
    if (!queued) return fail(std::move(queued.error()));
    if (*queued && !(*queued)->empty()) {
      const auto* n = (**queued)[0].as_integer();
      // Returning success here keeps the removal of the pushed change, and outcome still holds
      // Superseded. Capture has not been switched off yet, so there is nothing to switch back.
      if (n != nullptr && *n > 0) return {};  // a newer local change wins for now
    }
    // With capture on, the hub's values would be queued as a fresh local change. The failure
    // returns below do not switch it back themselves; they rely on the rollback.
    if (auto r = db.execute(sql::queries::disable_triggers()); !r) return r;
    AcceptOutcome done;
    if (!write) {
      auto referenced = is_referenced(db, table, pk_column, record_id);
      if (!referenced) return fail(std::move(referenced.error()));
      // A row that other local rows point to is not deleted; the failure also brings back the
      // pending change removed above.
      if (*referenced) {
        return fail(SyncError::database("record '" + record_id + "' of '" + std::string(table) +
                                        "' is referenced by local rows"));
      }
      auto del = sql::queries::delete_app_record(table, pk_column);
      if (!del) return fail(std::move(del.error()));
      if (auto r = db.run(del->sql, {SqlValue(record_id)}); !r) return fail(std::move(r.error()));
      done = AcceptOutcome::Deleted;
    } else {
      if (auto r = update_or_insert(db, table, pk_column, record_id, write->first, write->second);
          !r) {
        return r;
      }
      done = AcceptOutcome::Applied;
    }
    if (auto r = db.execute(sql::queries::enable_triggers()); !r) return r;
    // Set only once every step has worked.
    outcome = done;
    return {};
  });
  if (!tx) return fail(std::move(tx.error()));

  logging::info(kAcceptHubLogTarget, "Conflict resolved with the hub's version",
                {{"table", std::string(table)},
                 {"record_id", record_id},
                 {"outcome", std::string(outcome_name(outcome))}});
  return outcome;
}

}  // namespace vemo_sync_core
