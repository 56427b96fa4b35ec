// The loop task of the sync runner, its run loop, the cycle step and the reconnection
// policy.
#include "vemo-sync-core/src/runner/runner_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

#include "vemo-sync-core/src/base/logging.hpp"

namespace vemo_sync_core {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

using Received = Result<std::optional<HubMessage>>;

// A wait that a stop cuts short ends as a value: the caller sees the cancellation in its
// cancellation state, and no exception reports a normal stop as a failure.
asio::awaitable<void> sleep_for(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> backoff_sleep(const RunnerTiming& timing, milliseconds duration) {
  if (timing.sleep) {
    co_await timing.sleep(duration);
  } else {
    co_await sleep_for(duration);
  }
}

// The cycle timer: its first tick is due at once; ticks missed while the loop was busy
// fall due one after another at once, neither skipped nor shifted.
class CycleTimer {
 public:
  explicit CycleTimer(seconds period) : period_(period), next_(Clock::now()) {}
  bool due() const { return Clock::now() >= next_; }
  void take() { next_ += period_; }
  // Completes when the next tick is due; takes nothing.
  asio::awaitable<void> wait() const {
    asio::steady_timer timer(co_await asio::this_coro::executor, next_);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  const seconds period_;
  Clock::time_point next_;
};

// The state of one run loop.
struct RunLoop {
  SyncRunner::Shared& shared;
  std::atomic<bool>& in_exchange;
  SyncEngine& engine;
  SyncTransport& transport;

  explicit RunLoop(SyncRunner::Shared& s)
      : shared(s),
        in_exchange(s.in_exchange),
        engine(*s.engine),
        transport(*s.engine->transport()) {}

  // One receive, given up after the receive time-out (no message then).
  asio::awaitable<Received> recv_next_message() {
    auto outcome = co_await (transport.recv() || sleep_for(shared.timing.recv_timeout));
    if (outcome.index() == 1) co_return std::optional<HubMessage>{};
    co_return std::move(std::get<0>(outcome));
  }

  // A receive whose result outlives the race it runs in: a message that arrives at the
  // moment another event wins is still handled.
  asio::awaitable<void> recv_into(std::shared_ptr<std::optional<Received>> slot) {
    auto received = co_await recv_next_message();
    *slot = std::move(received);
  }

  asio::awaitable<void> handle_notify(const std::string& table, std::int64_t version,
                                      Result<void>& result) {
    logging::debug(kRunnerLogTarget, fmt::format("Pulling changes for notified table: {}",
                                                 debug_quoted_bounded(table)));
    auto outcome = co_await engine.pull_announced(table, version);
    if (!outcome) {
      result = fail(std::move(outcome.error()));
      co_return;
    }
    switch (*outcome) {
      case NotifyPullOutcome::Deferred:
        logging::debug(kRunnerLogTarget, "Notify pull deferred: protected dependent",
                       {{"table", debug_quoted_bounded(table)}});
        break;
      case NotifyPullOutcome::NotConfigured:
        logging::warn(kRunnerLogTarget,
                      fmt::format("Received notify for unknown table: {}",
                                  debug_quoted_bounded(table)));
        break;
      default:
        break;
    }
    result = {};
  }

  asio::awaitable<void> handle_hub_message(const HubMessage& message, RunnerPacing& pacing) {
    if (const auto* m = message.get_if<HubMessage::Notify>()) {
      const auto& table = m->payload.table;
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received notify for table: {}", debug_quoted_bounded(table)));
      Result<void> handled;
      co_await handle_notify(table, m->payload.version, handled);
      if (!handled) {
        logging::error(kRunnerLogTarget, fmt::format("Failed to handle notify for table {}: {}",
                                                     debug_quoted_bounded(table),
                                                     handled.error().to_string()));
      }
    } else if (const auto* m = message.get_if<HubMessage::Pong>()) {
      logging::debug(
          kRunnerLogTarget,
          fmt::format("Received pong (rid={}), already handled by transport layer",
                      debug_quoted_bounded(m->rid)));
    } else if (const auto* m = message.get_if<HubMessage::AuthResult>()) {
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received auth_result (rid={}, ok={}), not expected in sync loop",
                                 debug_quoted_bounded(m->rid), m->payload.ok));
    } else if (const auto* m = message.get_if<HubMessage::Versions>()) {
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received versions (rid={}, {} tables), not expected in sync loop",
                                 debug_quoted_bounded(m->rid), m->payload.tables.size()));
    } else if (const auto* m = message.get_if<HubMessage::Changes>()) {
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received changes (rid={}, table={}), not expected in sync loop",
                                 debug_quoted_bounded(m->rid),
                                 debug_quoted_bounded(m->payload.table)));
    } else if (const auto* m = message.get_if<HubMessage::RefusedPage>()) {
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received an unreadable page (rid={}), not expected in sync loop",
                                 debug_quoted_bounded(m->rid)));
    } else if (const auto* m = message.get_if<HubMessage::PushResult>()) {
      logging::debug(kRunnerLogTarget,
                     fmt::format("Received push_result (rid={}, ok={}), not expected in sync loop",
                                 debug_quoted_bounded(m->rid), m->payload.ok));
    } else if (const auto* m = message.get_if<HubMessage::Error>()) {
      logging::warn(kRunnerLogTarget,
                    fmt::format("Received error from hub (rid={}, code={}): {}",
                                debug_quoted_bounded(m->rid),
                                display_name(m->payload.code), m->payload.debug_string()));
      if (m->payload.code == ErrorCode::AuthFailed) {
        logging::warn(kRunnerLogTarget, "Auth error received, attempting re-authentication");
        // The hub no longer takes this link as authenticated: the next exchange sends
        // "auth" again instead of trusting the old verdict.
        engine.forget_authentication();
        co_await SyncRunner::handle_reconnection(engine, pacing, shared.config, *shared.running,
                                                 shared.timing);
      } else if (m->payload.code == ErrorCode::DeviceRevoked) {
        SyncRunner::stop_on_refusal(SyncError::device_revoked(), *shared.running);
      }
    }
  }

  asio::awaitable<void> drain_deferred_notifies() {
    if (!transport.is_connected() || engine.get_state() == SyncState::Syncing) co_return;
    if (auto pulled = co_await engine.pull_deferred_notifies(); !pulled) {
      logging::warn(kRunnerLogTarget,
                    fmt::format("Pulling tables announced during a request failed: {}",
                                pulled.error().to_string()));
    }
  }

  // The first connection; false when the loop must not start.
  asio::awaitable<bool> initial_connect() {
    in_exchange = true;
    auto connected = co_await engine.connect();
    if (connected) {
      logging::info(kRunnerLoopLogTarget, "Connected and authenticated with hub");
    } else if (connected.error().is_link_failure() && transport.can_reconnect()) {
      // The first pass finds the link down and hands over to the reconnection policy.
      logging::warn(kRunnerLoopLogTarget, fmt::format("Initial connection failed, retrying: {}",
                                                      connected.error().to_string()));
    } else {
      logging::error(kRunnerLoopLogTarget, fmt::format("Initial authentication failed: {}",
                                                       connected.error().to_string()));
      shared.running->store(false);
      in_exchange = false;
      co_return false;
    }
    in_exchange = false;
    co_return true;
  }

  asio::awaitable<void> run() {
    if (!co_await initial_connect()) co_return;
    const SyncConfig& config = shared.config;
    const seconds interval(std::max<std::uint32_t>(config.sync_interval_secs, 1));
    CycleTimer cycle_timer(interval);
    RunnerPacing pacing{0, Clock::now() - interval - seconds(1)};
    Notifier& trigger = *shared.trigger;

    for (;;) {
      if (!shared.running->load()) {
        logging::debug(kRunnerLoopLogTarget, "Sync loop shutting down");
        co_return;
      }
      // The events in fixed priority: a stored request, a due tick, tables the hub announced
      // during the last exchange that are still to be pulled, then whatever comes first of
      // the three.
      enum class Event { kTrigger, kTick, kAnnounced, kReceived };
      Event event;
      auto received = std::make_shared<std::optional<Received>>();
      if (trigger.try_take()) {
        event = Event::kTrigger;
      } else if (cycle_timer.due()) {
        event = Event::kTick;
      } else if (engine.has_fresh_notifies() && transport.is_connected() &&
                 engine.get_state() != SyncState::Syncing) {
        // Pulled by the deferred pulls below, now rather than after the next receive.
        event = Event::kAnnounced;
      } else {
        bool trigger_taken = false;
        auto winner =
            co_await (trigger.wait(&trigger_taken) || cycle_timer.wait() || recv_into(received));
        event = winner.index() == 0   ? Event::kTrigger
                : winner.index() == 1 ? Event::kTick
                                      : Event::kReceived;
        // A wake-up consumed by a wait that lost the race is put back.
        if (trigger_taken && event != Event::kTrigger) trigger.notify();
        // A stop ends the race from outside: the receive then "wins" with the time-out it
        // reports when cut short, which is no event to handle.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
          co_return;
        }
      }
      if (event == Event::kTick) cycle_timer.take();

      in_exchange = true;
      switch (event) {
        case Event::kTrigger:
          logging::debug(kRunnerLoopLogTarget, "Received sync trigger signal");
          co_await SyncRunner::handle_sync(engine, pacing, config, *shared.running, shared.timing);
          break;
        case Event::kTick:
          logging::debug(kRunnerLoopLogTarget, "Periodic sync timer triggered");
          co_await SyncRunner::handle_sync(engine, pacing, config, *shared.running, shared.timing);
          break;
        case Event::kAnnounced:
        case Event::kReceived:
          break;
      }
      // A receive that lost the race counts only when it brought a message.
      const bool message_in_hand = received->has_value() && **received && (**received)->has_value();
      if (event == Event::kReceived || message_in_hand) {
        Received& outcome = **received;
        if (!outcome) {
          logging::error(kRunnerLoopLogTarget,
                         fmt::format("Error receiving message: {}", outcome.error().to_string()));
          co_await sleep_for(shared.timing.recv_error_pause);
        } else if (outcome->has_value()) {
          co_await handle_hub_message(**outcome, pacing);
        } else if (!transport.is_connected()) {
          logging::warn(kRunnerLoopLogTarget, "Transport disconnected, attempting reconnection");
          co_await SyncRunner::handle_reconnection(engine, pacing, config, *shared.running,
                                                   shared.timing);
        }
      }
      // A stop that came during the step (a back-off wait, say) ends the loop here as a
      // value; the next co_await would only throw "Operation canceled" at it.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      co_await drain_deferred_notifies();
      in_exchange = false;
    }
  }
};

void log_loop_failure(const std::exception& e) {
  logging::error(kRunnerLoopLogTarget, fmt::format("Sync loop failed: {}", e.what()));
}

// The race against the stop waits for one branch to succeed: a loop that threw would leave
// it waiting for a stop forever. The failure is logged here and the branch ends normally.
asio::awaitable<void> run_logging_failure(RunLoop& loop) {
  try {
    co_await loop.run();
  } catch (const std::exception& e) {
    log_loop_failure(e);
  }
}

}  // namespace

asio::awaitable<void> run_loop_task(std::shared_ptr<SyncRunner::Shared> shared) {
  std::atomic<bool>& in_exchange = shared->in_exchange;
  try {
    // A stop given before the task first ran ends it before it connects.
    if (!shared->stop.try_take()) {
      RunLoop loop(*shared);
      auto first = co_await (shared->stop.wait() || run_logging_failure(loop));
      if (first.index() == 0) {
        if (in_exchange.load()) {
          logging::warn(kRunnerLoopLogTarget,
                        "Stopped during an exchange with the hub; closing the connection");
        }
        // Nobody reads the link once the loop is gone: left open, it would go on filing
        // whatever the hub sends into a queue that nobody drains. A later start dials
        // afresh.
        co_await shared->engine->abandon_connection();
      }
    }
  } catch (const std::exception& e) {
    log_loop_failure(e);
  }
  // However the task ended, nothing runs any more: is_running says so, and a later start
  // begins afresh.
  shared->running->store(false);
  logging::info(kRunnerLoopLogTarget, "Sync loop stopped");
}

// ---- The cycle step and the reconnection policy ------------------------------------------

asio::awaitable<void> SyncRunner::handle_sync(SyncEngine& engine, RunnerPacing& pacing,
                                              const SyncConfig& config, std::atomic<bool>& running,
                                              const RunnerTiming& timing) {
  if (engine.get_state() == SyncState::Syncing) {
    logging::debug(kRunnerLogTarget, "Sync already in progress, skipping");
    co_return;
  }
  if (!engine.transport()->is_connected()) {
    logging::debug(kRunnerLogTarget, "Transport not connected, skipping sync");
    co_await handle_reconnection(engine, pacing, config, running, timing);
    co_return;
  }
  const auto elapsed = Clock::now() - pacing.last_sync;
  if (elapsed < seconds(config.min_sync_gap_secs)) {
    logging::debug(kRunnerLogTarget,
                   fmt::format("Debouncing sync, only {}ms since last sync",
                               std::chrono::duration_cast<milliseconds>(elapsed).count()));
    co_return;
  }
  auto cycle = co_await engine.sync();
  if (cycle) {
    logging::debug(kRunnerLogTarget, "Periodic sync completed successfully");
    pacing.reconnect_attempts = 0;
    pacing.last_sync = Clock::now();
  } else if (cycle.error().kind() == SyncError::Kind::DeviceRevoked) {
    stop_on_refusal(cycle.error(), running);
  } else if (cycle.error().is_link_failure()) {
    logging::warn(kRunnerLogTarget,
                  "Sync failed due to connection issue, will attempt reconnection");
    co_await handle_reconnection(engine, pacing, config, running, timing);
  } else {
    logging::error(kRunnerLogTarget, fmt::format("Sync failed: {}", cycle.error().to_string()));
  }
}

asio::awaitable<void> SyncRunner::handle_reconnection(SyncEngine& engine, RunnerPacing& pacing,
                                                      const SyncConfig& config,
                                                      std::atomic<bool>& running,
                                                      const RunnerTiming& timing) {
  engine.note_if_closed();
  if (pacing.reconnect_attempts >= config.max_reconnect_attempts) {
    if (!engine.transport()->can_reconnect()) {
      logging::error(
          kRunnerLogTarget,
          fmt::format(
              "Max reconnection attempts reached ({}) and the transport cannot redial, giving up",
              config.max_reconnect_attempts));
      running.store(false);
      co_return;
    }
    logging::warn(kRunnerLogTarget,
                  fmt::format("Max reconnection attempts reached ({}), trying again in {}s",
                              config.max_reconnect_attempts, config.sync_interval_secs));
    co_await backoff_sleep(timing, seconds(config.sync_interval_secs));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;  // stopped during the wait
    }
    pacing.reconnect_attempts = 0;
  }
  const seconds delay(pacing.reconnect_attempts < 4 ? (1u << pacing.reconnect_attempts) : 16u);
  logging::info(kRunnerLogTarget,
                fmt::format("Reconnecting in {}ms (attempt {})",
                            std::chrono::duration_cast<milliseconds>(delay).count(),
                            pacing.reconnect_attempts + 1));
  co_await backoff_sleep(timing, delay);
  if ((co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none) {
    co_return;  // stopped during the wait
  }

  auto cycle = co_await engine.sync();
  if (cycle) {
    logging::info(kRunnerLogTarget, "Reconnection successful");
    pacing.reconnect_attempts = 0;
  } else if (cycle.error().is_link_failure() ||
             cycle.error().kind() == SyncError::Kind::NotAuthenticated) {
    logging::error(kRunnerLogTarget,
                   fmt::format("Reconnection failed: {}", cycle.error().to_string()));
    ++pacing.reconnect_attempts;
  } else if (cycle.error().is_refusal()) {
    stop_on_refusal(cycle.error(), running);
  } else {
    logging::warn(kRunnerLogTarget,
                  fmt::format("Reconnected, but the sync failed: {}", cycle.error().to_string()));
    pacing.reconnect_attempts = 0;
  }
}

void SyncRunner::stop_on_refusal(const SyncError& refusal, std::atomic<bool>& running) {
  logging::error(kRunnerLogTarget, fmt::format("The hub refused this device ({}), stopping sync",
                                               refusal.to_string()));
  running.store(false);
}

}  // namespace vemo_sync_core
