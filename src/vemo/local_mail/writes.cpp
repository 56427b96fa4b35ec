/*
 * Changes thread and message rows, but only after the schema shows that the sync engine captures
 * updates of the table concerned. Both writers follow the same path: ask for the trigger, refuse
 * if it is missing, then run one UPDATE. Their false result means that no such thread exists,
 * while refusals and store failures come back as errors.
 */
#include "src/vemo/local_mail/writes.hpp"

#include <string>

#include "src/vemo/local_mail/frame.hpp"

namespace vemo::local_mail::writes {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// For "thread" this looks up "vemosync_thread_update". The name is bound as a value, so it never
// becomes part of the SQL text.
AppResult<bool> tracked(SyncDb& db, std::string_view table) {
  std::string trigger = "vemosync_";
  trigger += table;
  trigger += "_update";
  auto row = db.query_one_values("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                 Params{SqlValue(std::move(trigger))});
  if (!row) return app_fail(db_err(row.error()));
  return row->has_value();
}

AppError not_synced() { return AppError::database(std::string(kNotSynced)); }

AppResult<bool> update_thread(SyncDb& db, std::string_view thread_id, std::string_view assignments,
                              const Params& values) {
  auto is_tracked = tracked(db, "thread");
  if (!is_tracked) return app_fail(std::move(is_tracked.error()));
  if (!*is_tracked) return app_fail(not_synced());

  // The id must come last, since its placeholder follows those of the assignments: "thread_done =
  // ?, thread_pinned = 0" with {1} binds 1, then the id. The count of values must match the
  // placeholders in the text.
  Params params = values;
  params.emplace_back(thread_id);
  std::string sql = "UPDATE thread SET ";
  sql += assignments;
  sql += " WHERE thread_id = ?";
  auto changed = db.run(sql, params);
  if (!changed) return app_fail(db_err(changed.error()));
  return *changed != 0;
}

// Asks about `message`, not `thread`, because that is the table it updates.
AppResult<bool> set_read(SyncDb& db, std::string_view thread_id, bool read) {
  auto is_tracked = tracked(db, "message");
  if (!is_tracked) return app_fail(std::move(is_tracked.error()));
  if (!*is_tracked) return app_fail(not_synced());

  const Params id{SqlValue(thread_id)};
  // Existence is asked separately, as the UPDATE also changes nothing for a thread that is already
  // read.
  auto exists = db.query_one_values("SELECT 1 FROM thread WHERE thread_id = ?", id);
  if (!exists) return app_fail(db_err(exists.error()));
  if (!exists->has_value()) return false;

  // Read: every unread message, deleted ones included. Unread: the newest live message
  // alone, so the thread shows as new again without every old message turning unread.
  const std::string_view sql =
      read ? std::string_view("UPDATE message SET message_new = 0 WHERE message_thread_id = ? AND "
                              "message_new = 1")
           : std::string_view(
                 "UPDATE message SET message_new = 1 WHERE message_id = (\n"
                 "SELECT message_id FROM message WHERE message_thread_id = ? AND message_deleted "
                 "IS NULL\n"
                 "ORDER BY coalesce(message_sent, message_created) DESC LIMIT 1)");
  // The row count is not used. With no live message the inner SELECT gives NULL, which matches no
  // row, and the answer is still true.
  if (auto done = db.run(sql, id); !done) return app_fail(db_err(done.error()));
  return true;
}

// The qualified name matters: a plain db_err here would be this function calling itself.
AppError db_err(const vemo_sync_core::SyncError& error) { return local_mail::db_err(error); }

}  // namespace vemo::local_mail::writes
