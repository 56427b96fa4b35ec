#include "src/vemo/sync_reset.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "src/diagnostics/event.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-client/src/store.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo {
namespace {

using vemo_sync_core::Result;
using vemo_sync_core::SyncDb;
namespace schema = vemo_sync_core::sql::schema;
namespace queries = vemo_sync_core::sql::queries;
namespace store = vemo_client::store;

// The bookkeeping the engine needs, each statement by itself; idempotent.
Result<void> ensure_bookkeeping(SyncDb& db, std::string_view device_id) {
  for (const std::string& create :
       {schema::create_meta_table(), schema::create_local_state_table(),
        schema::create_pending_table(), schema::create_conflicts_table()}) {
    if (auto done = db.execute(create); !done) return done;
  }
  if (auto done = vemo_sync_core::sql::run_statements(db, schema::init_meta_rows(device_id));
      !done) {
    return done;
  }
  return vemo_sync_core::sql::snapshot::migrate_snapshot_state(db);
}

// Empties the bookkeeping and the synced tables; the caller's transaction makes it all or
// nothing. The queue goes first: deleting a thread with tag links runs the thread-tag
// cascade, which scans the whole queue once per such thread, so an empty queue keeps the
// reset of a large mailbox linear.
Result<void> empty_local_copy(SyncDb& tx) {
  if (auto off = tx.execute(queries::disable_triggers()); !off) return off;
  for (std::string_view sql : {"DELETE FROM vemosync_pending", "DELETE FROM vemosync_conflicts",
                               "DELETE FROM vemosync_local_state",
                               "DELETE FROM vemosync_snapshot_seen"}) {
    if (auto done = tx.execute(sql); !done) return done;
  }
  if (auto done = tx.execute(vemo_sync_core::sql::snapshot::forget_lww_seen()); !done) {
    return done;
  }
  for (const SyncedTable& table : SYNCED_TABLES) {
    auto columns = tx.table_columns(table.name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (columns->empty()) continue;  // never created
    if (auto done = tx.execute("DELETE FROM \"" + std::string(table.name) + "\""); !done) {
      return done;
    }
  }
  // The search index holds tokens of the previous owner's mail (and, from the deletions
  // above, a dirty mark for each of their threads); it goes with the rows it indexed.
  for (std::string_view table :
       {"mail_search", "mail_search_doc", "mail_search_dirty", "mail_search_meta"}) {
    auto exists = tx.query_one_values("SELECT 1 FROM sqlite_master WHERE name = ?",
                                      {vemo_sync_core::SqlValue(table)});
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!exists->has_value()) continue;
    if (auto done = tx.execute("DELETE FROM " + std::string(table)); !done) return done;
  }
  return tx.execute(queries::enable_triggers());
}

}  // namespace

std::string owner_key(std::string_view server_id, std::string_view device_id) {
  std::string key;
  key.reserve(server_id.size() + device_id.size() + 3);
  key += server_id;
  key += '/';
  key += device_id;
  key += "/2";
  return key;
}

AppResult<void> reset_if_new_owner(SyncDb& db, std::string_view server_id,
                                   std::string_view device_id) {
  const std::string key = owner_key(server_id, device_id);
  auto recorded = store::get_local_value(db, kSyncOwnerValue);
  if (!recorded) return app_fail(AppError::from_client(recorded.error()));
  if (*recorded == key) return {};
  if (recorded->has_value()) {
    diagnostics::event(diagnostics::Level::Info, "sync.local_copy_cleared");
  }

  if (auto done = ensure_bookkeeping(db, device_id); !done) {
    return app_fail(AppError::from_sync(done.error()));
  }
  // The statistics' maintained counts go first: with their triggers in place every deleted
  // row would take its share away one by one. The next statistics read makes them again.
  if (auto dropped = local_mail::stats::drop_counts(db); !dropped) return dropped;
  if (auto done = db.with_transaction(empty_local_copy); !done) {
    return app_fail(AppError::from_sync(done.error()));
  }
  if (auto done = store::set_local_value(db, kSyncOwnerValue, key, store::unix_millis_now());
      !done) {
    return app_fail(AppError::from_client(done.error()));
  }
  return {};
}

bool hub_has_tags(SyncDb& db) {
  auto owner = store::get_local_value(db, kSyncOwnerValue);
  auto tags = store::get_local_value(db, kHubTagsValue);
  if (!owner || !tags || !owner->has_value() || !tags->has_value()) return false;
  return !(*owner)->empty() && **owner == **tags;
}

AppResult<void> record_hub_tags(SyncDb& db, bool present) {
  auto owner = store::get_local_value(db, kSyncOwnerValue);
  if (!owner) return app_fail(AppError::from_client(owner.error()));
  const std::string value = present && owner->has_value() ? **owner : std::string();
  if (auto done = store::set_local_value(db, kHubTagsValue, value, store::unix_millis_now());
      !done) {
    return app_fail(AppError::from_client(done.error()));
  }
  return {};
}

TableObserver hub_tags_watch(std::shared_ptr<SyncDb> db, BlockingPost post) {
  struct Watch {
    std::shared_ptr<SyncDb> db;
    BlockingPost post;
    std::mutex mu;             // held only to read and replace `last`
    std::optional<bool> last;  // guarded by mu; none before the first message
  };
  auto watch = std::make_shared<Watch>(std::move(db), std::move(post));
  return [watch](std::span<const std::string_view> tables) {
    const auto has = [&](std::string_view name) {
      return std::find(tables.begin(), tables.end(), name) != tables.end();
    };
    const bool present = has("tag") && has("thread_tag");
    {
      std::lock_guard lock(watch->mu);
      if (std::exchange(watch->last, present) == present) return;
    }
    watch->post([db = watch->db, present] {
      if (auto done = record_hub_tags(*db, present); !done) {
        diagnostics::Fields fields;
        fields.error_name = diagnostics::token(kind_name(done.error().kind()));
        diagnostics::event(diagnostics::Level::Warn, "sync.hub_tags_note_failed",
                           std::move(fields));
      }
    });
  };
}

}  // namespace vemo
