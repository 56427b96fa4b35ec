// One sync cycle: under the exchange lock, connect, ask the hub for its versions, then
// table by table in dependency order pull what the hub has ahead and push what is pending
// here, and finally pull the tables the hub announced meanwhile.
#include <string>
#include <utility>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/hub_conversation.hpp"
#include "vemo-sync-core/src/engine/puller.hpp"
#include "vemo-sync-core/src/engine/pusher.hpp"
#include "vemo-sync-core/src/engine/snapshot_state.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;

// Asks the hub for the versions it holds of every table.
asio::awaitable<Result<VersionsPayload>> version_check(ExchangePermit permit,
                                                       const EngineContext& context,
                                                       HubConversation& conversation) {
  const std::string rid = context.rid_generator().next();
  nlohmann::json request;
  try {
    request = VersionCheckMessage::make(rid).to_json();
  } catch (const std::exception& e) {
    co_return fail(SyncError::serialization(e.what()));
  }
  if (auto sent = co_await context.transport()->send(std::move(request)); !sent) {
    co_return fail(std::move(sent.error()));
  }

  auto reply = co_await conversation.await_reply<HubMessage::Versions>(permit, rid);
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto* versions = reply->get_if<HubMessage::Versions>()) {
    co_return std::move(versions->payload);
  }
  const ErrorCode code = reply->get_if<HubMessage::Error>()->payload.code;
  if (code == ErrorCode::NotAuthenticated) {
    // The hub forgot this link's authentication: the next cycle sends "auth" again.
    conversation.forget_authentication();
    co_return fail(SyncError::not_authenticated());
  }
  co_return fail(
      SyncError::protocol("Hub error during version check: " + std::string(display_name(code))));
}

}  // namespace

asio::awaitable<Result<void>> SyncEngine::sync() {
  ExchangeLock::Permit permit = co_await conversation_->begin();
  if (auto connected = co_await conversation_->connect_held(permit); !connected) {
    co_return connected;
  }

  status_->set_state(SyncState::Syncing);
  if (auto cycle = co_await sync_inner(permit); !cycle) {
    status_->set_state(SyncState::Error);
    co_return cycle;
  }

  if (auto announced = co_await puller_->pull_deferred_notifies(permit); !announced) {
    if (announced.error().is_link_failure()) {
      status_->set_state(SyncState::Error);
      co_return announced;
    }
    logging::warn(kEngineLogTarget, "Pulling tables announced during the sync failed: " +
                                        announced.error().to_string());
  }
  if (status_->state() != SyncState::Error) status_->set_state(SyncState::Idle);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SyncEngine::sync_inner(ExchangePermit permit) {
  SyncDb& db = *context_->db();
  auto versions = co_await version_check(permit, *context_, *conversation_);
  if (!versions) co_return fail(std::move(versions.error()));
  const auto& order = context_->tables_in_dependency_order();
  if (!order) co_return fail(order.error());

  // Once a pull is deferred, no later table is pulled in this cycle (their pages could
  // depend on the rows the deferred table has not got yet); pushes still go out.
  bool pulls_frozen = false;
  for (const std::string& name : *order) {
    const TableConfig* config = context_->table_config(name);
    if (config == nullptr) {
      co_return fail(SyncError::protocol("Table configuration not found: " + name));
    }
    if (status_->is_table_blocked(name)) {
      logging::warn(kEngineLogTarget,
                    "Skipping sync for table '" + name + "' - blocked due to unresolved conflicts");
      continue;
    }
    const TableVersions::Numbers* hub = versions->tables.find(name);
    const bool hub_knows = hub != nullptr;
    if (hub_knows && hub->schema != static_cast<std::int64_t>(config->schema_version)) {
      co_return fail(SyncError::schema_mismatch());
    }

    auto version_query = sql::queries::get_last_synced_version(name);
    if (!version_query) co_return fail(std::move(version_query.error()));
    auto local = query_first_i64_or_default(db, *version_query, 0);
    if (!local) co_return fail(std::move(local.error()));

    bool pull = false;
    bool reoffered = false;
    if (hub_knows && hub->data < *local) {
      // The hub is behind what this device has already taken from it: it lost its state
      // (started empty, or from an older backup). What it forgot lives on here, so every
      // row is offered back whole at the time it last had (queued deletions stay queued),
      // and the table is fetched again as a snapshot, which deletes no row that is queued.
      // The hub's newer rows still win, as always. This version is the only sign the hub
      // gives: once other devices have pushed its version past this device's, the loss
      // can no longer be seen here. The snapshot follows the push: with every row queued,
      // each page would first have to read the whole queue.
      auto reoffered_rows = snapshot_state::reoffer_table(db, name, config->primary_key,
                                                          conversation_->clock_offset(permit));
      if (!reoffered_rows) co_return fail(std::move(reoffered_rows.error()));
      logging::warn(kEngineLogTarget,
                    "hub version is below the synced version; offering the table's rows "
                    "again and restoring it with a snapshot pull",
                    {{"table", debug_quoted(name)},
                     {"hub_version", std::to_string(hub->data)},
                     {"synced_version", std::to_string(*local)},
                     {"rows_offered", std::to_string(*reoffered_rows)}});
      *local = 0;
      reoffered = *reoffered_rows > 0;
      pull = !reoffered && !pulls_frozen;
    } else if (hub_knows && !pulls_frozen) {
      pull = hub->data > *local;
      if (!pull) {
        auto snapshot = snapshot_state::snapshot_version(db, name);
        if (!snapshot) co_return fail(std::move(snapshot.error()));
        pull = snapshot->has_value();
      }
    }
    if (pull && puller_->held_unreadable(permit, name, hub->data)) {
      logging::warn(kEngineLogTarget, "Skipping pull of table '" + name +
                                          "' - a page the hub sent of it could not be read");
      pull = false;
    }
    if (pull) {
      auto pulled = co_await puller_->pull_table_complete(permit, name, config->schema_version,
                                                          *local, hub->data);
      // A page that cannot be read holds only this table back (the pull logged it); the
      // other tables still pull, and this one's changes still go up.
      if (!pulled && !puller_->is_unreadable(permit, name)) {
        if (pulled.error().kind() != SyncError::Kind::PullDeferred) co_return pulled;
        logging::warn(kEngineLogTarget,
                      "Pull deferred: protected dependent; freezing remaining pulls for this cycle",
                      {{"table", pulled.error().text()},
                       {"version", std::to_string(pulled.error().version())}});
        pulls_frozen = true;
      }
    }

    auto probe = sql::queries::get_pending_changes(name, 1);
    if (!probe) co_return fail(std::move(probe.error()));
    auto pending_row = db.query_one_values(probe->sql, probe->params);
    if (!pending_row) co_return fail(std::move(pending_row.error()));
    if (!*pending_row) continue;
    auto before_push = query_first_i64_or_default(db, *version_query, 0);
    if (!before_push) co_return fail(std::move(before_push.error()));
    if (auto pushed = co_await pusher_->push_table(permit, *config); !pushed) co_return pushed;

    // A lost deletion sets the synced version back (see handle_push_result): pull again
    // now, so the device holds the hub's row at the end of this cycle. So does a table
    // whose rows were offered again: its snapshot comes now.
    auto after = query_first_i64_or_default(db, *version_query, 0);
    if (!after) co_return fail(std::move(after.error()));
    if ((reoffered || *after < *before_push) && hub_knows && !pulls_frozen &&
        !puller_->held_unreadable(permit, name, hub->data)) {
      auto pulled = co_await puller_->pull_table_complete(permit, name, config->schema_version,
                                                          *after, hub->data);
      if (!pulled && !puller_->is_unreadable(permit, name)) {
        if (pulled.error().kind() != SyncError::Kind::PullDeferred) co_return pulled;
        pulls_frozen = true;
      }
    }
  }

  (void)pusher_->fail_if_all_pushes_stalled(permit);
  co_return Result<void>{};
}

}  // namespace vemo_sync_core
