#include "vemo-sync-core/src/engine/exchange_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace vemo_sync_core {

ExchangeLock::Permit ExchangeLock::try_acquire() {
  std::lock_guard lock(mu_);
  if (held_) return Permit();
  held_ = true;
  return Permit(this);
}

bool ExchangeLock::is_held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void ExchangeLock::enqueue(std::move_only_function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    if (held_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    held_ = true;
  }
  resume();
}

void ExchangeLock::release() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the next waiter; it is never free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

boost::asio::awaitable<ExchangeLock::Permit> ExchangeLock::acquire() {
  namespace asio = boost::asio;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // The handler is resumed through its own executor, never inline on the thread
        // that released the permit.
        enqueue([h = std::move(handler)]() mutable { asio::post(std::move(h)); });
      },
      asio::use_awaitable);
  co_return Permit(this);
}

}  // namespace vemo_sync_core
