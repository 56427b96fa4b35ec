/*
 * Builds the engine's collaborators and forwards each public call to one of them. The calls that
 * talk to the hub first await a permit from the conversation and hold it as a local until they
 * return, so a second one waits its turn. State, blocked-table and link calls take no permit. The
 * full cycle, sync(), lives in sync_engine_cycle.cpp and uses the same members.
 */
#include "vemo-sync-core/src/engine/sync_engine.hpp"

#include <utility>

#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/hub_conversation.hpp"
#include "vemo-sync-core/src/engine/puller.hpp"
#include "vemo-sync-core/src/engine/pusher.hpp"

namespace vemo_sync_core {

namespace asio = boost::asio;

// The initialisers run in the order the header declares the members, and each dereferences earlier
// ones, so moving a member up would bind a reference through a null pointer. The parameters are
// moved into the context first; that is why the blocked tables are restored through context_ and
// not from db and tables.
SyncEngine::SyncEngine(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
                       SyncConfig config, std::string device_id, SecretText token,
                       std::vector<TableConfig> tables)
    : context_(std::make_unique<const EngineContext>(std::move(db), std::move(transport),
                                                     std::move(config), std::move(device_id),
                                                     std::move(tables))),
      status_(std::make_unique<EngineStatus>(
          restore_blocked_tables(*context_->db(), context_->tables()))),
      conversation_(std::make_unique<HubConversation>(*context_, *status_, std::move(token))),
      puller_(std::make_unique<Puller>(*context_, *status_, *conversation_)),
      pusher_(std::make_unique<Pusher>(*context_, *status_, *conversation_, *puller_)) {}

// Defined here because the header only forward-declares the collaborators, and unique_ptr needs
// their complete types to delete them.
SyncEngine::~SyncEngine() = default;

std::shared_ptr<SyncEngine> SyncEngine::make(std::shared_ptr<SyncDb> db,
                                             std::shared_ptr<SyncTransport> transport,
                                             SyncConfig config, std::string device_id,
                                             SecretText token, std::vector<TableConfig> tables) {
  return std::make_shared<SyncEngine>(std::move(db), std::move(transport), std::move(config),
                                      std::move(device_id), std::move(token), std::move(tables));
}

SyncEngine& SyncEngine::with_state_callback(StateCallback callback) {
  status_->set_state_callback(std::move(callback));
  return *this;
}

SyncEngine& SyncEngine::with_conflict_callback(ConflictCallback callback) {
  status_->set_conflict_callback(std::move(callback));
  return *this;
}

SyncState SyncEngine::get_state() const { return status_->state(); }

// Broader than the test the sync cycle uses to skip a table: one held only for an unreadable page
// reports true here, yet the cycle still pushes its changes.
bool SyncEngine::is_table_blocked(std::string_view table) const {
  return status_->is_table_blocked(table) || status_->is_unreadable(table);
}

std::vector<std::string> SyncEngine::blocked_tables() const { return status_->blocked_tables(); }

const std::vector<TableConfig>& SyncEngine::tables() const { return context_->tables(); }

const std::string& SyncEngine::device_id() const { return context_->device_id(); }

const std::shared_ptr<SyncTransport>& SyncEngine::transport() const {
  return context_->transport();
}

asio::awaitable<Result<void>> SyncEngine::connect() {
  ExchangeLock::Permit permit = co_await conversation_->begin();
  co_return co_await conversation_->connect_held(permit);
}

asio::awaitable<Result<NotifyPullOutcome>> SyncEngine::pull_announced(
    std::string table, std::optional<std::int64_t> version) {
  ExchangeLock::Permit permit = co_await conversation_->begin();
  auto outcome = co_await puller_->pull_if_behind(permit, table, version);
  // Only a Held result with a version is kept: version 12 announced for a blocked table is stored
  // as 12, under the same permit. Without a version there is no number to store.
  if (version && outcome && *outcome == NotifyPullOutcome::Held) {
    conversation_->defer_notify(permit, table, *version);
  }
  co_return outcome;
}

asio::awaitable<Result<void>> SyncEngine::pull_deferred_notifies() {
  ExchangeLock::Permit permit = co_await conversation_->begin();
  co_return co_await puller_->pull_deferred_notifies(permit);
}

bool SyncEngine::has_fresh_notifies() const { return conversation_->has_fresh_notifies(); }

void SyncEngine::note_if_closed() { conversation_->note_if_closed(); }

// Not a coroutine itself: it hands back the collaborator's awaitable, which does nothing until
// awaited.
asio::awaitable<void> SyncEngine::abandon_connection() {
  return conversation_->abandon_connection();
}

void SyncEngine::forget_authentication() { conversation_->forget_authentication(); }

}  // namespace vemo_sync_core
