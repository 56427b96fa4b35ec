// The lock that serialises conversations with the hub: an asynchronous semaphore with one
// permit. A holder may keep the permit across co_await points and may release it from any
// thread; waiters are served in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace vemo_sync_core {

class ExchangeLock {
 public:
  // Owns the permit while alive; releases it when destroyed or released. Movable.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return lock_ != nullptr; }
    explicit operator bool() const { return held(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
    }

   private:
    friend class ExchangeLock;
    explicit Permit(ExchangeLock* lock) : lock_(lock) {}
    ExchangeLock* lock_ = nullptr;
  };

  ExchangeLock() = default;
  ExchangeLock(const ExchangeLock&) = delete;
  ExchangeLock& operator=(const ExchangeLock&) = delete;

  // Takes the permit when it is free at once; an empty Permit otherwise. Never waits.
  [[nodiscard]] Permit try_acquire();

  // Waits for the permit. The waiting coroutine resumes on its own executor. The wait
  // cannot be cancelled; it ends only when the permit is handed over. The lock must not
  // outlive the execution context of a coroutine still waiting on it.
  [[nodiscard]] boost::asio::awaitable<Permit> acquire();

  // Whether the permit is held right now (a snapshot; for tests and diagnostics).
  bool is_held() const;

 private:
  // Queues `resume` to be run once the permit is handed to this waiter; runs it at once
  // when the permit is free.
  void enqueue(std::move_only_function<void()> resume);
  // Hands the permit to the oldest waiter, or frees it.
  void release();

  mutable std::mutex mu_;
  bool held_ = false;                                    // guarded by mu_
  std::deque<std::move_only_function<void()>> waiters_;  // guarded by mu_
};

// What an operation that must run inside a conversation with the hub takes as its first
// parameter: the permit of the exchange lock that its caller holds. State that only such
// operations touch needs no mutex of its own.
using ExchangePermit = const ExchangeLock::Permit&;

}  // namespace vemo_sync_core
