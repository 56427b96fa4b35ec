/*
 * Prepares a database for sync in two phases. The first creates the bookkeeping tables, fills the
 * meta rows and runs the migrations; the second registers each configured table and rebuilds its
 * capture triggers. The second phase needs the tables of the first, so the order matters. The
 * first failure is returned at once, and steps that had already completed outside a failing
 * transaction stay in place.
 */
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

#include <string>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core {
namespace {

// Drop, re-create and id rewrite of one table, on the transaction's store.
Result<void> reinstall_triggers(SyncDb& tx, const TableConfig& table) {
  // Dropping first lets the triggers be rebuilt for the present columns and key even when older
  // ones exist.
  auto drops = sql::triggers::drop_satellite_triggers(table.name);
  if (!drops) return fail(std::move(drops.error()));
  for (const auto& drop : *drops) {
    if (auto r = tx.execute(drop); !r) return r;
  }
  auto columns = tx.table_columns(table.name);
  if (!columns) return fail(std::move(columns.error()));
  // An empty column list means there are no actual columns to pass on, so the triggers are built
  // from the configuration alone.
  auto triggers = columns->empty() ? sql::triggers::create_satellite_triggers(
                                         table.name, table.columns, table.primary_key)
                                   : sql::triggers::create_satellite_triggers_with_columns(
                                         table.name, table.columns, table.primary_key, *columns);
  if (!triggers) return fail(std::move(triggers.error()));
  for (const std::string* create : triggers->in_order()) {
    if (auto r = tx.execute(*create); !r) return r;
  }
  // Runs in the same transaction as the new triggers, so queued rows and rows captured later do
  // not end up with different id forms.
  const auto rewrite = sql::schema::rewrite_legacy_pending_ids(table.name);
  auto moved = tx.run(rewrite.sql, rewrite.params);
  if (!moved) return fail(std::move(moved.error()));
  if (*moved > 0) {
    logging::info(kBookkeepingLogTarget, "Moved queued changes to the current pending id form",
                  {{"table", table.name}, {"rows", std::to_string(*moved)}});
  }
  return {};
}

}  // namespace

Result<void> create_bookkeeping(SyncDb& db, std::string_view device_id) {
  for (const auto& ddl :
       {sql::schema::create_meta_table(), sql::schema::create_local_state_table(),
        sql::schema::create_pending_table(), sql::schema::drop_pending_record_index(),
        sql::schema::create_conflicts_table()}) {
    if (auto r = db.execute(ddl); !r) return r;
  }
  // The meta rows need the meta table made above, and the migrations likewise work on tables that
  // exist by now, whether new or old.
  if (auto r = sql::run_statements(db, sql::schema::init_meta_rows(device_id)); !r) return r;
  if (auto r = sql::schema::migrate_pending_gen(db); !r) return r;
  if (auto r = sql::schema::migrate_pending_payload(db); !r) return r;
  return sql::snapshot::migrate_snapshot_state(db);
}

Result<void> install_capture(SyncDb& db, const std::vector<TableConfig>& tables) {
  for (const auto& table : tables) {
    // Checked before the name reaches any generated SQL.
    if (auto r = validation::check_table_name(table.name); !r) return r;
    const auto reg = sql::schema::register_table_local_state(table.name, table.schema_version);
    if (auto r = sql::run_statement(db, reg); !r) return r;
    // One transaction per table: if the third table fails, the first two keep their new triggers,
    // and the third keeps its old ones although its registration above has been written.
    if (auto r =
            db.with_transaction([&table](SyncDb& tx) { return reinstall_triggers(tx, table); });
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> install_bookkeeping(SyncDb& db, std::string_view device_id,
                                 const std::vector<TableConfig>& tables) {
  if (auto r = create_bookkeeping(db, device_id); !r) return r;
  return install_capture(db, tables);
}

}  // namespace vemo_sync_core
