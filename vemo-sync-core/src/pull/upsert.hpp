// Writing single pulled records into the local table during a page apply: an insert or
// update (upsert), a partial update that spares the columns a pending local change owns,
// and a delete followed by the reset of dependent tables. Everything runs on the page's
// transaction-scoped store, with change capture off.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/pull/guard.hpp"
#include "vemo-sync-core/src/sql/fk.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::pull {

// A pulled row, viewed in its page.
using Record = RowView;

// The record id at the primary-key column's first position in keys (a JSON string's
// text, a JSON number's text, else none), or Database "PK column '<pk>' missing from
// payload" when keys lack the column.
[[nodiscard]] Result<std::optional<std::string>> upsert_pk(std::string_view pk_column,
                                                           const StringList& keys,
                                                           const Record& record);

// What every record of one page shares, worked out once per page: the application
// columns and their positions, the page's update and insert statements, and the
// references to the page's table.
class PageWriter {
 public:
  explicit PageWriter(const PullContext& ctx);

  // upsert_pk for this page.
  [[nodiscard]] Result<std::optional<std::string>> record_id(const Record& record) const;
  bool is_deletion(const Record& record) const;

  // One record as both page paths handle it: pending columns spared, protected records
  // noted as "protected locally", deletions deleted, everything else upserted.
  [[nodiscard]] Result<void> apply_record(const Record& record,
                                          const std::optional<std::string>& id, bool deletion,
                                          const ProtectedSet& protected_set, SkipLog& skipped);

  // Updates the record's row in place; inserts it when no row changed.
  [[nodiscard]] Result<void> apply_upsert_record(const Record& record,
                                                 const std::optional<std::string>& id);
  // Updates only the application columns that are neither the key nor pending; never
  // inserts.
  [[nodiscard]] Result<void> apply_unqueued_columns(const Record& record, const std::string& id,
                                                    const ProtectedSet::Columns& pending);
  // Deletes the record's row, then resets the dependent tables that referred to it.
  [[nodiscard]] Result<void> apply_delete_record(const std::optional<std::string>& id,
                                                 SkipLog& skipped);

  // The references of the synced tables to the page's table (looked up once).
  [[nodiscard]] Result<const std::vector<sql::fk::ChildReference>*> children();

 private:
  // The record's value for the application column at that index, converted.
  SqlValue app_value(std::size_t column, const Record& record) const;

  const PullContext& ctx_;
  std::vector<std::string> app_columns_;
  std::vector<std::size_t> app_positions_;  // position in keys of each app column
  std::vector<char> app_is_blob_;
  std::optional<std::size_t> pk_position_;
  std::optional<std::size_t> deleted_at_position_;
  std::optional<Result<sql::Statement>> update_;  // built on first use
  std::optional<Result<sql::Statement>> insert_;
  std::optional<Result<sql::Statement>> delete_;
  std::optional<std::vector<sql::fk::ChildReference>> children_;
};

// Applies every record of the page in incremental mode.
[[nodiscard]] Result<void> apply_incremental(const PullContext& ctx,
                                             const ProtectedSet& protected_set, SkipLog& skipped);

}  // namespace vemo_sync_core::pull
