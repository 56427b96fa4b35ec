/*
 * Implements a one-value watch on a state shared by a sender and its receivers. Each send or close
 * raises a version number and cancels the timers that waiting receivers sleep on; a receiver
 * compares the version with the one it last saw to decide whether to finish or wait. One mutex
 * guards the state's fields.
 */
#include "src/vemo/shutdown_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace vemo {
namespace shutdown_detail {

struct State {
  std::mutex mu;
  bool value = false;         // guarded by mu
  std::uint64_t version = 0;  // guarded by mu; grows with every send and with the close
  bool sender_alive = true;   // guarded by mu
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // guarded by mu

  // Cancels each waiting timer on its own executor (timers are not thread-safe).
  void wake_all_locked() {
    for (auto& timer : waiters) {
      // The closure holds its own reference, so the timer outlives the clearing of the list.
      // Posting also keeps the cancel from running under the caller's lock.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    waiters.clear();
  }
};

}  // namespace shutdown_detail

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<shutdown_detail::State> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  seen_ = state_->version;
}

bool ShutdownReceiver::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

asio::awaitable<void> ShutdownReceiver::changed() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(state_->mu);
      // The test and the registration below share one lock, so a send cannot slip between them
      // unnoticed. Versions are compared, not values, so sending the same value again also
      // completes the wait.
      if (state_->version != seen_ || !state_->sender_alive) {
        seen_ = state_->version;
        co_return;
      }
      // This expiry is never reached in practice; the wait ends through a cancel.
      timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      state_->waiters.push_back(timer);
    }
    // The cancel arrives as a returned error code instead of an exception, so a wake-up can be
    // told from a cancelled coroutine below.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(state_->mu);
      // A wake-up has already emptied the list, but a cancelled coroutine leaves its timer there,
      // so it is removed here.
      std::erase(state_->waiters, timer);
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<shutdown_detail::State>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // Receivers of the watch being replaced must learn that their sender is gone before its state
    // is let go.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { close(); }

void ShutdownSender::close() {
  // A moved-from sender holds no state, so closing it does nothing.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->sender_alive = false;
  ++state_->version;
  state_->wake_all_locked();
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

bool ShutdownSender::has_receivers() const {
  // The sender holds one reference; every receiver (and every wait in flight) one more.
  return state_ && state_.use_count() > 1;
}

void ShutdownSender::send(bool value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->value = value;
  ++state_->version;
  state_->wake_all_locked();
}

}  // namespace vemo
