// A built SQL statement: its text and the values of its "?" placeholders, in order.
// Builders return these; callers run them on a SyncDb.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core::sql {

struct Statement {
  std::string sql;
  // One value per placeholder. Some builders leave the record's own values to the
  // caller, who appends them in the documented order.
  Params params;

  bool operator==(const Statement&) const = default;
};

// A statement whose parameters are the table name, bound `binds` times (once per
// "table_name = ?" of the text). A name that fails the table-name check is refused
// with InvalidTableName before anything is built.
[[nodiscard]] Result<Statement> by_table(std::string_view table, std::string sql,
                                         std::size_t binds = 1);

// Runs a statement that yields no row: with SyncDb::run when it has parameters,
// otherwise with SyncDb::execute. Failures come back unchanged.
[[nodiscard]] Result<void> run_statement(SyncDb& db, const Statement& statement);

// Runs the statements in order, stopping at the first failure.
[[nodiscard]] Result<void> run_statements(SyncDb& db, const std::vector<Statement>& statements);

}  // namespace vemo_sync_core::sql
