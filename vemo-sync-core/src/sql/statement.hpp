// A built SQL statement: its text and the values of its "?" placeholders, in order.
// Builders return these; callers run them on a SyncDb.
#pragma once

#include <string>
#include <vector>

#include "vemo-sync-core/src/db.hpp"
#include "vemo-sync-core/src/error.hpp"
#include "vemo-sync-core/src/types.hpp"

namespace vemo_sync_core::sql {

struct Statement {
  std::string sql;
  // One value per placeholder. Some builders leave the record's own values to the
  // caller, who appends them in the documented order.
  Params params;

  bool operator==(const Statement&) const = default;
};

// Runs a statement that yields no row: with SyncDb::run when it has parameters,
// otherwise with SyncDb::execute. Failures come back unchanged.
[[nodiscard]] Result<void> run_statement(SyncDb& db, const Statement& statement);

// Runs the statements in order, stopping at the first failure.
[[nodiscard]] Result<void> run_statements(SyncDb& db, const std::vector<Statement>& statements);

}  // namespace vemo_sync_core::sql
