// Pulling from the hub: one table page by page until a page says it is complete, the pull
// of one announced table when it is behind, and the pass over the tables announced while a
// request was in flight. The puller remembers which tables' last pull ended deferred, so
// that the tables after them in the dependency order wait for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/engine/hub_conversation.hpp"
#include "vemo-sync-core/src/engine/sync_state.hpp"

namespace vemo_sync_core {

class Puller {
 public:
  Puller(const EngineContext& context, EngineStatus& status, HubConversation& conversation);
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Brings one table up to the hub's version, page by page, from `since` (0 starts a
  // snapshot). A pull that stops with SyncError::PullDeferred holds the later tables. A
  // page that cannot be read ends the pull with SyncError::Protocol naming the table and
  // holds the table back at `hub_version`, the hub's version of it as the caller knows it
  // (none: not known), see held_unreadable.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_table_complete(
      ExchangePermit permit, std::string table, std::int64_t schema, std::int64_t since,
      std::optional<std::int64_t> hub_version = std::nullopt);
  // The pull of one announced table when it is behind the announced version (always
  // without one, or while a snapshot is unfinished).
  [[nodiscard]] boost::asio::awaitable<Result<NotifyPullOutcome>> pull_if_behind(
      ExchangePermit permit, std::string table, std::optional<std::int64_t> announced);
  // Pulls the tables announced while a request was in flight, in dependency order; what is
  // held, or not reached because the pass failed, stays announced for the next pass. Tables
  // announced during these pulls are pulled by a further pass (a bounded number of them).
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_deferred_notifies(ExchangePermit permit);

  // Whether the table is held back because a page the hub sent of it could not be read,
  // and the hub's version of it is still `hub_version`: asking again would bring the same
  // page. A held table whose hub version changed (or is not known) is released here, to be
  // pulled again.
  bool held_unreadable(ExchangePermit permit, std::string_view table,
                       std::optional<std::int64_t> hub_version);
  // Whether the table's last pull ended on a page that could not be read.
  bool is_unreadable(ExchangePermit permit, std::string_view table) const;

  // Sets the table's synced version back to just before `winning_version` (to 0 without
  // one) when it is above that, so the next pull brings the hub's rows from there.
  [[nodiscard]] Result<void> lower_synced_version(
      std::string_view table, std::optional<std::int64_t> winning_version) const;

 private:
  // One pass over the announcements taken at its start.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_deferred_notifies_once(
      ExchangePermit permit);
  // Whether a deferred pull of a table earlier in the dependency order holds this one.
  bool held_by_deferred_pull(ExchangePermit permit, std::string_view table) const;

  const EngineContext& context_;
  EngineStatus& status_;
  HubConversation& conversation_;
  // Tables whose last pull ended deferred. Confined to the holder of the exchange lock.
  std::set<std::string, std::less<>> deferred_pulls_;
  // Tables whose last pull ended on a page that could not be read -> the hub's version of
  // the table then (none: not known). Confined to the holder of the exchange lock; the
  // status mirrors the names for readers on other threads.
  std::map<std::string, std::optional<std::int64_t>, std::less<>> unreadable_;
};

}  // namespace vemo_sync_core
