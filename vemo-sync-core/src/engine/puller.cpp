#include "vemo-sync-core/src/engine/puller.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/snapshot_state.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;

// A stale position restarts the pull as a snapshot at most this often per call.
constexpr std::uint32_t kMaxStaleRestarts = 3;
// More consecutive pages than this that neither complete nor move the version on, and the
// hub is taken to be stuck: asking again with the same position would get the same page.
constexpr std::uint32_t kMaxStuckPages = 3;
// Passes over the announced tables one call makes while announcements keep coming in
// during its pulls; what a busy hub announces beyond them waits for the run loop, which
// takes it up between its other events.
constexpr std::uint32_t kMaxNotifyPasses = 8;

std::optional<std::int32_t> page_limit(std::uint64_t configured) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(configured, std::numeric_limits<std::int32_t>::max()));
}

// Where a pull stands between page requests.
struct PullPosition {
  std::int64_t since = 0;
  // Present while the pull is a snapshot: the snapshot version to send back.
  std::optional<std::int64_t> snapshot;
};

nlohmann::json page_request(const std::string& rid, const std::string& table, std::int64_t schema,
                            const PullPosition& at, std::optional<std::int32_t> limit) {
  PullChangesMessage message = PullChangesMessage::make(rid, table, schema, at.since, limit);
  if (at.snapshot) {
    message.payload.snapshot = true;
    // The first page of a snapshot carries "snapshot" alone; later ones name its version.
    if (at.since > 0) message.payload.snapshot_version = *at.snapshot;
  }
  return message.to_json();
}

}  // namespace

Puller::Puller(const EngineContext& context, EngineStatus& status, HubConversation& conversation)
    : context_(context), status_(status), conversation_(conversation) {}

asio::awaitable<Result<void>> Puller::pull_table_complete(ExchangePermit permit, std::string table,
                                                          std::int64_t schema, std::int64_t since,
                                                          std::optional<std::int64_t> hub_version) {
  bool unreadable = false;
  SyncDb& db = *context_.db();
  // Runs the pull; the deferred-pull bookkeeping below sees every way out of it.
  auto pull = [&]() -> asio::awaitable<Result<void>> {
    PullPosition at{since, std::nullopt};
    if (since == 0) {
      if (auto begun = snapshot_state::begin_snapshot(db, table); !begun) co_return begun;
      at.snapshot = 0;
    } else {
      auto running = snapshot_state::snapshot_version(db, table);
      if (!running) co_return fail(std::move(running.error()));
      at.snapshot = *running;
    }

    const TableConfig* config = context_.table_config(table);
    const std::string pk_column = config != nullptr ? config->primary_key : "id";
    const std::vector<std::string> synced_tables = context_.table_names();
    std::uint32_t restarts = 0;
    std::uint32_t page = 0;
    std::uint32_t stuck_pages = 0;

    // Sends the page request for `at`; the request id in flight is `rid`.
    std::string rid;
    auto request_page = [&]() -> asio::awaitable<Result<void>> {
      ++page;
      rid = context_.rid_generator().next();
      nlohmann::json request;
      try {
        request =
            page_request(rid, table, schema, at, page_limit(context_.config().pull_page_limit));
      } catch (const std::exception& e) {
        co_return fail(SyncError::serialization(e.what()));
      }
      logging::debug(kEngineLogTarget, "pull_table_complete: requesting page",
                     {{"table", table},
                      {"page", std::to_string(page)},
                      {"since", std::to_string(at.since)},
                      {"rid", rid}});
      co_return co_await context_.transport()->send(std::move(request));
    };

    // Set when the request for `at` went out before the page in hand was applied.
    bool requested = false;
    for (;;) {
      if (!requested) {
        if (auto sent = co_await request_page(); !sent) co_return sent;
      }
      requested = false;
      const std::uint32_t reply_page = page;
      const auto deadline = conversation_.response_deadline();

      // Wait for this request's reply; anything else is dropped.
      std::optional<HubMessage> reply;
      for (;;) {
        auto received = co_await conversation_.recv_response(permit, deadline);
        if (!received) co_return fail(std::move(received.error()));
        if (!*received) {
          logging::warn(kEngineLogTarget,
                        "pull_table_complete: recv returned None (connection closed)",
                        {{"table", table},
                         {"page", std::to_string(page)},
                         {"since", std::to_string(at.since)}});
          co_return fail(SyncError::connection_closed());
        }
        HubMessage& message = **received;
        if (const auto* changes = message.get_if<HubMessage::Changes>()) {
          if (changes->rid == rid) {
            reply = std::move(message);
            break;
          }
          logging::debug(kEngineLogTarget, "pull_table_complete: wrong RID on Changes, continuing",
                         {{"expected_rid", rid}, {"got_rid", changes->rid}});
          continue;
        }
        if (const auto* error = message.get_if<HubMessage::Error>()) {
          if (error->rid == rid) {
            reply = std::move(message);
            break;
          }
          continue;
        }
        if (const auto* refused = message.get_if<HubMessage::RefusedPage>()) {
          if (refused->rid == rid) {
            reply = std::move(message);
            break;
          }
          continue;
        }
        logging::debug(kEngineLogTarget, "pull_table_complete: unexpected message type, skipping",
                       {{"table", table},
                        {"page", std::to_string(page)},
                        {"msg_type", std::string(message.type_name())}});
      }

      if (const auto* refused = reply->get_if<HubMessage::RefusedPage>()) {
        // Asking again would bring the same page for as long as the hub holds it: the table
        // waits for the hub's version to change, and nothing of the page is applied.
        unreadable = true;
        const std::optional<std::string> record_id = refused->record_id(pk_column);
        const std::string record = record_id ? debug_quoted_bounded(*record_id) : "none";
        logging::warn(kEngineLogTarget,
                      "pull_table_complete: a page the hub sent could not be read; holding the "
                      "table back until the hub's version of it changes",
                      {{"table", table},
                       {"record_id", record},
                       {"hub_version", hub_version ? std::to_string(*hub_version) : "unknown"},
                       {"reason", refused->reason}});
        co_return fail(
            SyncError::protocol("Hub sent a page of table " + table +
                                (record_id ? " (record " + record + ")" : std::string()) +
                                " that cannot be read: " + refused->reason));
      }
      if (const auto* error = reply->get_if<HubMessage::Error>()) {
        const ErrorCode code = error->payload.code;
        if (code != ErrorCode::StaleSync || restarts >= kMaxStaleRestarts) {
          co_return fail(SyncError::protocol("Hub error: " + std::string(display_name(code)) +
                                             " for table " + table));
        }
        ++restarts;
        logging::warn(kEngineLogTarget, "pull_table_complete: stale_sync, restarting as a snapshot",
                      {{"table", table},
                       {"since", std::to_string(at.since)},
                       {"restarts", std::to_string(restarts)}});
        if (auto begun = snapshot_state::begin_snapshot(db, table); !begun) co_return begun;
        at = PullPosition{0, 0};
        stuck_pages = 0;
        continue;
      }

      const ChangesPayload& changes = reply->get_if<HubMessage::Changes>()->payload;
      // A page names the table it is written into; only the table asked for may be
      // written, whatever else a reply claims.
      if (changes.table != table) {
        logging::warn(kEngineLogTarget, "pull_table_complete: page for another table refused",
                      {{"table", table}, {"page_table", changes.table}});
        co_return fail(SyncError::protocol("Hub sent a page of table " + changes.table +
                                           " in reply to a pull of table " + table));
      }
      if (!changes.complete) {
        stuck_pages = changes.version > at.since ? 0 : stuck_pages + 1;
        at = PullPosition{changes.version, changes.snapshot_version};
      }
      // Where the next page starts is known from this page alone, so it is asked for
      // before this one is written: the hub reads it out while the store writes this one,
      // and the exchange still has one request in flight. Should this page fail, the reply
      // to that request is dropped like any other reply nobody waits for.
      Result<void> sent_ahead;
      if (!changes.complete && stuck_pages <= kMaxStuckPages) {
        sent_ahead = co_await request_page();
        requested = sent_ahead.has_value();
        // The link writes on this executor: it gets its turn before the store work below.
        if (requested) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      if (auto applied =
              pull::apply_pull_changes_with_tables(db, changes, pk_column, synced_tables);
          !applied) {
        co_return applied;
      }
      logging::debug(kEngineLogTarget, "pull_table_complete: applied page",
                     {{"table", table},
                      {"page", std::to_string(reply_page)},
                      {"version", std::to_string(changes.version)},
                      {"recs", std::to_string(changes.recs.size())},
                      {"complete", changes.complete ? "true" : "false"}});
      if (changes.complete) {
        logging::info(kEngineLogTarget, "pull_table_complete: finished",
                      {{"table", table},
                       {"pages", std::to_string(page)},
                       {"final_version", std::to_string(changes.version)}});
        co_return Result<void>{};
      }
      if (stuck_pages > kMaxStuckPages) {
        co_return fail(
            SyncError::protocol("Hub pages for table " + table + " stopped advancing at version " +
                                std::to_string(changes.version) + " without completing"));
      }
      if (!sent_ahead) co_return sent_ahead;
    }
  };

  Result<void> result = co_await pull();
  if (result) {
    deferred_pulls_.erase(table);
    if (unreadable_.erase(table) > 0) status_.set_unreadable(table, false);
  } else if (result.error().kind() == SyncError::Kind::PullDeferred) {
    deferred_pulls_.insert(table);
  } else if (unreadable) {
    unreadable_.insert_or_assign(table, hub_version);
    status_.set_unreadable(table, true);
  }
  co_return result;
}

bool Puller::held_unreadable(ExchangePermit, std::string_view table,
                             std::optional<std::int64_t> hub_version) {
  auto it = unreadable_.find(table);
  if (it == unreadable_.end()) return false;
  if (it->second && hub_version && *it->second == *hub_version) return true;
  unreadable_.erase(it);
  status_.set_unreadable(table, false);
  return false;
}

bool Puller::is_unreadable(ExchangePermit, std::string_view table) const {
  return unreadable_.contains(table);
}

bool Puller::held_by_deferred_pull(ExchangePermit, std::string_view table) const {
  if (deferred_pulls_.empty()) return false;
  const auto& order = context_.tables_in_dependency_order();
  if (!order) return true;
  for (const std::string& name : *order) {
    if (name == table) return false;
    if (deferred_pulls_.contains(name)) return true;
  }
  return false;
}

asio::awaitable<Result<NotifyPullOutcome>> Puller::pull_if_behind(
    ExchangePermit permit, std::string table, std::optional<std::int64_t> announced) {
  const TableConfig* config = context_.table_config(table);
  if (config == nullptr) co_return NotifyPullOutcome::NotConfigured;
  if (status_.is_table_blocked(table) || held_by_deferred_pull(permit, table) ||
      held_unreadable(permit, table, announced)) {
    co_return NotifyPullOutcome::Held;
  }

  SyncDb& db = *context_.db();
  auto version_query = sql::queries::get_last_synced_version(table);
  if (!version_query) co_return fail(std::move(version_query.error()));
  auto local = query_first_i64_or_default(db, *version_query, 0);
  if (!local) co_return fail(std::move(local.error()));
  auto snapshot = snapshot_state::snapshot_version(db, table);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  if (!*snapshot && announced && *announced <= *local) co_return NotifyPullOutcome::UpToDate;

  auto pulled =
      co_await pull_table_complete(permit, table, config->schema_version, *local, announced);
  if (pulled) co_return NotifyPullOutcome::Pulled;
  if (pulled.error().kind() == SyncError::Kind::PullDeferred) co_return NotifyPullOutcome::Deferred;
  // Logged by the pull; the announcement waits for the hub's next version of the table.
  if (is_unreadable(permit, table)) co_return NotifyPullOutcome::Held;
  co_return fail(std::move(pulled.error()));
}

asio::awaitable<Result<void>> Puller::pull_deferred_notifies(ExchangePermit permit) {
  // The hub announces each table as its change lands, so a write that touches several
  // tables is announced while the first of them is being pulled. Those announcements are
  // pulled by the next pass at once rather than at the run loop's next event.
  for (std::uint32_t pass = 1;; ++pass) {
    auto result = co_await pull_deferred_notifies_once(permit);
    if (!result || !conversation_.has_fresh_notifies() || pass == kMaxNotifyPasses) {
      co_return result;
    }
  }
}

asio::awaitable<Result<void>> Puller::pull_deferred_notifies_once(ExchangePermit permit) {
  DeferredNotifies taken = conversation_.take_deferred_notifies(permit);
  if (taken.empty()) co_return Result<void>{};
  // Whatever is still in `taken` when the pass ends waits for the next one.
  auto put_back = [this, &permit](const auto& entries) {
    for (const auto& [table, version] : entries) conversation_.defer_notify(permit, table, version);
  };

  const auto& order = context_.tables_in_dependency_order();
  if (!order) {
    put_back(taken);
    co_return fail(order.error());
  }

  std::vector<std::pair<std::string, std::int64_t>> held;
  Result<void> result;
  for (const std::string& table : *order) {
    auto entry = taken.find(table);
    if (entry == taken.end()) continue;
    const std::int64_t version = entry->second;
    if (!context_.transport()->is_connected()) {
      result = fail(SyncError::connection_closed());
      break;
    }
    taken.erase(entry);
    auto outcome = co_await pull_if_behind(permit, table, version);
    if (!outcome) {
      result = fail(std::move(outcome.error()));
      break;
    }
    if (*outcome == NotifyPullOutcome::Held) held.emplace_back(table, version);
  }
  // After a clean pass, what is left names no configured table.
  if (result) taken.clear();
  for (auto& [table, version] : held) {
    auto [it, inserted] = taken.emplace(table, version);
    if (!inserted) it->second = std::max(it->second, version);
  }
  put_back(taken);
  co_return result;
}

Result<void> Puller::lower_synced_version(std::string_view table,
                                          std::optional<std::int64_t> winning_version) const {
  const std::int64_t before =
      winning_version && *winning_version > 0 ? *winning_version - 1 : std::int64_t{0};
  auto ran = context_.db()->run(
      "UPDATE vemosync_local_state SET last_synced_version = MIN(last_synced_version, ?) "
      "WHERE table_name = ?",
      {SqlValue(before), SqlValue(table)});
  if (!ran) return fail(std::move(ran.error()));
  logging::info(kEngineLogTarget, "a deletion lost to the hub's row; pulling the table again",
                {{"table", debug_quoted(table)}, {"since", std::to_string(before)}});
  return {};
}

}  // namespace vemo_sync_core
