// Foreign keys of the local tables, read from SQLite's catalogue (read only). The pull
// uses them to tell whether a row may be written or deleted now or must wait for its
// parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::sql::fk {

// Whether the two names are equal when ASCII letters are compared without case (SQLite's
// rule for identifiers); other bytes compare exactly, whatever the locale.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// One column of one foreign key. A key over several columns gives one entry per
// column, with nothing tying them together.
struct ForeignKeyRef {
  std::string from_column;                   // referencing column of the child table
  std::string parent_table;                  // referenced table, as the key spells it
  std::optional<std::string> parent_column;  // none: the parent's primary key is meant
  std::string on_delete;                     // e.g. "NO ACTION", "CASCADE"; empty if unknown
  std::string on_update;

  // True when the delete action keeps a referenced parent row from being deleted:
  // empty, "RESTRICT" or "NO ACTION" in any letter case, nothing else.
  bool is_restrict() const;

  bool operator==(const ForeignKeyRef&) const = default;
};

// A key of another table that points at a given parent.
struct ChildReference {
  std::string child_table;
  ForeignKeyRef foreign_key;

  bool operator==(const ChildReference&) const = default;
};

// The table's keys in catalogue order; empty for a table without keys or a name that
// is no table. InvalidTableName before anything runs for a refused name; Database for
// a catalogue row of an unexpected shape (nothing partial is returned).
[[nodiscard]] Result<std::vector<ForeignKeyRef>> outgoing_foreign_keys(SyncDb& db,
                                                                       std::string_view table);

// The keys of the candidates (in candidate order, then key order) whose parent_table
// equals `parent` byte for byte. The parent itself is skipped, so self-references are
// never reported. The first failing candidate ends the call with its error.
[[nodiscard]] Result<std::vector<ChildReference>> direct_children_of(
    SyncDb& db, std::string_view parent, const std::vector<std::string>& candidates);

}  // namespace vemo_sync_core::sql::fk
