/*
 * Wraps another hub transport so that sends are rationed, an unanswered request runs into a time
 * limit, and an error without a rid is tied to the request that waits. A send takes its turn in
 * pace(), stores the message's rid and then forwards the message. A receive checks that stored rid
 * to decide whether a deadline applies, and note_received() clears it once the answer is in.
 * Sending and receiving share the rid under rid_mu_, while the send times belong to the senders
 * alone.
 */
#include "src/vemo/sync_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "src/diagnostics/event.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;
using vemo_sync_core::fail;
using vemo_sync_core::HubMessage;
using vemo_sync_core::Result;
using vemo_sync_core::SyncError;

class SteadyPaceClock final : public PaceClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // as_tuple turns a cancelled wait into an error code instead of an exception, which is how
    // cancellation becomes a plain false.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};

asio::awaitable<bool> was_cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() { return std::make_shared<SteadyPaceClock>(); }

PacedTransport::PacedTransport(std::shared_ptr<vemo_sync_core::SyncTransport> inner,
                               TableObserver observer, std::shared_ptr<PaceClock> clock)
    : inner_(std::move(inner)), observer_(std::move(observer)), clock_(std::move(clock)) {}

asio::awaitable<bool> PacedTransport::pace() {
  vemo_sync_core::ExchangeLock::Permit permit = co_await pace_lock_.acquire();
  for (;;) {
    const PaceClock::TimePoint now = clock_->now();
    // Truncating to whole seconds keeps a send that is 9.9 s old (it counts as 9) and drops it at
    // exactly 10 s, the very moment the sleep below aims for.
    while (!send_times_.empty()) {
      // Whole seconds since the oldest send, never below zero.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::max(now - send_times_.front(), PaceClock::TimePoint::duration::zero()));
      if (elapsed < kPaceWindow) break;
      send_times_.pop_front();
    }
    if (send_times_.size() < kMaxSendsPerWindow) break;
    // With 80 sends at 0 s, an 81st at 3 s sleeps until 10 s, then goes round again to drop the
    // old entries. A cancelled sleep leaves without recording a send.
    if (!co_await clock_->sleep_until(send_times_.front() + kPaceWindow)) co_return false;
  }
  // The time is taken after the wait, so the deque stays sorted and its front is the oldest send.
  send_times_.push_back(clock_->now());
  co_return true;
}

asio::awaitable<Result<void>> PacedTransport::send(nlohmann::json message) {
  if (!co_await pace()) co_return fail(SyncError::timeout());
  {
    // The rid is stored before the message goes out, so that even an immediate reply finds it. The
    // block ends before the co_await, which keeps the mutex from being held across it.
    std::lock_guard lock(rid_mu_);
    awaited_rid_.reset();
    if (message.is_object()) {
      if (auto rid = message.find("rid"); rid != message.end() && rid->is_string()) {
        awaited_rid_ = rid->get<std::string>();
      }
    }
  }
  co_return co_await inner_->send(std::move(message));
}

asio::awaitable<Result<std::optional<HubMessage>>> PacedTransport::recv() {
  bool awaiting;
  {
    std::lock_guard lock(rid_mu_);
    awaiting = awaited_rid_.has_value();
  }
  Result<std::optional<HubMessage>> received;
  if (!awaiting) {
    received = co_await inner_->recv();
  } else {
    using namespace asio::experimental::awaitable_operators;
    const PaceClock::TimePoint deadline = clock_->now() + kReplyLimit;
    // Whichever finishes first cancels the other: index 0 holds the received result, inner errors
    // included, and index 1 the outcome of the sleep.
    auto first = co_await (inner_->recv() || clock_->sleep_until(deadline));
    if (first.index() == 1) {
      // The caller gave up on this receive: nothing timed out, nothing is recorded.
      if (!std::get<1>(first) || co_await was_cancelled()) co_return fail(SyncError::timeout());
      diagnostics::Fields fields;
      fields.error_name = diagnostics::token("Timeout");
      fields.duration_ms = std::chrono::milliseconds(kReplyLimit).count();
      diagnostics::event(diagnostics::Level::Warn, "sync.timeout", std::move(fields));
      {
        // After a timeout the request is no longer awaited, so a later receive has no limit until
        // another message with a rid is sent.
        std::lock_guard lock(rid_mu_);
        awaited_rid_.reset();
      }
      co_return fail(SyncError::timeout());
    }
    received = std::move(std::get<0>(first));
  }
  if (received && received->has_value()) note_received(**received);
  co_return received;
}

// With "r7" awaited, an error with an empty rid is given "r7" and ends the wait, a message
// carrying "r7" ends it too, and one carrying "r3" leaves it running.
void PacedTransport::note_received(HubMessage& message) {
  if (observer_) {
    if (const auto* versions = message.get_if<HubMessage::Versions>()) {
      std::vector<std::string_view> tables;
      tables.reserve(versions->payload.tables.size());
      // These views point into the message, so an observer must copy any name it wants to keep
      // after the call.
      for (const auto& [name, version] : versions->payload.tables) tables.emplace_back(name);
      observer_(tables);
    }
  }
  // Carries the code out of the locked block, so the event is logged after rid_mu_ is released.
  std::optional<vemo_sync_core::ErrorCode> refused;
  {
    std::lock_guard lock(rid_mu_);
    auto* error = message.get_if<HubMessage::Error>();
    if (error != nullptr && error->rid.empty()) {
      if (auto taken = std::exchange(awaited_rid_, std::nullopt)) {
        error->rid = std::move(*taken);
        refused = error->payload.code;
      }
    } else if (awaited_rid_) {
      if (auto rid = message.rid(); rid && *rid == *awaited_rid_) awaited_rid_.reset();
    }
  }
  if (refused) {
    diagnostics::Fields fields;
    fields.code = diagnostics::token(vemo_sync_core::wire_name(*refused));
    diagnostics::event(diagnostics::Level::Warn, "sync.hub_refused", std::move(fields));
  }
}

asio::awaitable<Result<void>> PacedTransport::close() { co_return co_await inner_->close(); }

bool PacedTransport::is_connected() const { return inner_->is_connected(); }

}  // namespace vemo
