// Writers of single local records used when the hub's version of a conflicting record is
// accepted. Both run on the transaction-scoped store of that acceptance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {

// Whether some row of any table of the database refers to the record through a declared
// foreign key. A row that refers to itself does not count.
[[nodiscard]] Result<bool> is_referenced(SyncDb& store, std::string_view table,
                                         std::string_view pk_column, std::string_view record_id);

// Updates the record's columns in place, or inserts it (columns plus the primary key)
// when no row has that key. The insert never replaces a row: an existing key makes it
// fail with the store's constraint error. With no columns, only the key is written.
[[nodiscard]] Result<void> update_or_insert(SyncDb& store, std::string_view table,
                                            std::string_view pk_column, std::string_view record_id,
                                            const std::vector<std::string>& columns,
                                            const std::vector<SqlValue>& values);

}  // namespace vemo_sync_core
