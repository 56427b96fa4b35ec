/*
 * Binds checked table names into statements and runs built statements on a SyncDb. run_statements
 * opens no transaction, so statements before a failure stay applied unless the caller wraps the
 * call in one.
 */
#include "vemo-sync-core/src/sql/statement.hpp"

#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql {

Result<Statement> by_table(std::string_view table, std::string sql, std::size_t binds) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  return Statement{std::move(sql), Params(binds, SqlValue(table))};
}

Result<void> run_statement(SyncDb& db, const Statement& statement) {
  if (statement.params.empty()) return db.execute(statement.sql);
  // The change count is dropped here; a caller that needs it has to call SyncDb::run itself.
  auto changed = db.run(statement.sql, statement.params);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Result<void> run_statements(SyncDb& db, const std::vector<Statement>& statements) {
  for (const auto& s : statements) {
    if (auto r = run_statement(db, s); !r) return r;
  }
  return {};
}

}  // namespace vemo_sync_core::sql
