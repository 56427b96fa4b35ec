/*
 * Connects an engine to a scripted hub without a socket, keeping the link flag, the message queue
 * and the counters behind one mutex. send records the message, runs the responder on it and
 * delivers the returned frames, so the answers are queued before send completes. recv takes the
 * front of the queue or sleeps on the timer in waiter_, which deliver, end_link and close fire
 * through wake_locked. There is one waiter slot, so one recv may wait at a time.
 */
#include "tests/support/scripted_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "vemo-sync-core/src/wire/protocol.hpp"

namespace tarnwick_test_support {

namespace asio = boost::asio;
using vemo_sync_core::fail;

ScriptedTransport::ScriptedTransport(asio::any_io_executor executor, Responder responder)
    : executor_(std::move(executor)), responder_(std::move(responder)) {}

void ScriptedTransport::set_responder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void ScriptedTransport::deliver(const std::string& frame) {
  auto message = vemo_sync_core::read_hub_frame(frame);
  std::lock_guard lock(mu_);
  // Tested before the link flag, so an unreadable frame is counted even after the link has ended,
  // while a readable one then vanishes uncounted.
  if (!message) {
    ++dropped_;
    return;
  }
  if (!connected_) return;
  incoming_.push_back(std::move(*message));
  wake_locked();
}

void ScriptedTransport::end_link() {
  std::lock_guard lock(mu_);
  connected_ = false;
  incoming_.clear();
  wake_locked();
}

void ScriptedTransport::set_can_reconnect(bool can) {
  std::lock_guard lock(mu_);
  can_reconnect_ = can;
}

void ScriptedTransport::fail_next_reconnect(SyncError error) {
  std::lock_guard lock(mu_);
  reconnect_failure_ = std::move(error);
}

std::vector<nlohmann::json> ScriptedTransport::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<nlohmann::json> ScriptedTransport::sent_of(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& m : sent_) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

std::size_t ScriptedTransport::close_count() const {
  std::lock_guard lock(mu_);
  return closes_;
}

std::size_t ScriptedTransport::reconnect_count() const {
  std::lock_guard lock(mu_);
  return reconnects_;
}

std::size_t ScriptedTransport::dropped_count() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void ScriptedTransport::wake_locked() {
  if (waiter_) {
    // Timers are not thread-safe: touch it on the executor the waiter sleeps on. An
    // expiry in the past also ends a wait that starts only after this runs.
    asio::post(executor_, [timer = std::exchange(waiter_, nullptr)] {
      timer->expires_at(asio::steady_timer::time_point::min());
    });
  }
}

asio::awaitable<Result<void>> ScriptedTransport::send(nlohmann::json message) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    sent_.push_back(message);
    if (!connected_) co_return fail(SyncError::connection_closed());
    // Copied so that it runs with mu_ free: a responder may itself call end_link or deliver, which
    // would deadlock on a held mutex.
    responder = responder_;
  }
  if (responder) {
    for (const std::string& frame : responder(message)) deliver(frame);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<HubMessage>>> ScriptedTransport::recv() {
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (!connected_) co_return std::optional<HubMessage>();
      if (!incoming_.empty()) {
        HubMessage message = std::move(incoming_.front());
        incoming_.pop_front();
        co_return std::optional<HubMessage>(std::move(message));
      }
      // Created under the same lock that found the queue empty, so a frame delivered right
      // afterwards finds the waiter and is not missed.
      timer =
          std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
      waiter_ = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Moving the expiry ends the wait with an error just as a cancellation does, so the
    // coroutine's cancellation state tells the two apart. After a plain wake-up the loop looks at
    // the queue again.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      // The caller gave up (its deadline passed): take nothing off the queue.
      std::lock_guard lock(mu_);
      if (waiter_ == timer) waiter_.reset();
      co_return fail(SyncError::timeout());
    }
  }
}

asio::awaitable<Result<void>> ScriptedTransport::close() {
  std::lock_guard lock(mu_);
  ++closes_;
  connected_ = false;
  incoming_.clear();
  wake_locked();
  co_return Result<void>{};
}

bool ScriptedTransport::is_connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool ScriptedTransport::can_reconnect() const {
  std::lock_guard lock(mu_);
  return can_reconnect_;
}

asio::awaitable<Result<void>> ScriptedTransport::reconnect() {
  std::lock_guard lock(mu_);
  ++reconnects_;
  // The stored error is used up by this attempt and the link stays as it was. can_reconnect_ is
  // not consulted here.
  if (reconnect_failure_) {
    SyncError error = std::move(*reconnect_failure_);
    reconnect_failure_.reset();
    co_return fail(std::move(error));
  }
  connected_ = true;
  incoming_.clear();
  co_return Result<void>{};
}

}  // namespace tarnwick_test_support
