// The shutdown signal of one sync run: a watch of one boolean, false at first. The service
// keeps the sender; the run's supervisor and reporters keep receivers. Sending true asks the
// run to end; dropping the sender wakes every waiting receiver too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

namespace vemo {

namespace shutdown_detail {
struct State;
}

class ShutdownReceiver {
 public:
  // The current value (true: the run has been told to end).
  bool value() const;
  // Completes when the value changes after this receiver last looked (at creation, or at the
  // end of its previous wait) or when the sender is gone; at once when that already happened.
  // Waits run on one strand or a single-threaded executor; a cancelled wait ends with
  // operation_aborted.
  [[nodiscard]] boost::asio::awaitable<void> changed();

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<shutdown_detail::State> state);
  std::shared_ptr<shutdown_detail::State> state_;
  std::uint64_t seen_ = 0;  // the version this receiver has observed
};

class ShutdownSender {
 public:
  // A new watch holding false.
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  // Marks the sender gone and wakes every waiter.
  ~ShutdownSender();

  // A new receiver that has seen the current value.
  ShutdownReceiver subscribe() const;
  // Whether any receiver is still alive.
  bool has_receivers() const;
  // Stores the value and wakes every waiter.
  void send(bool value);

 private:
  void close();
  std::shared_ptr<shutdown_detail::State> state_;
};

}  // namespace vemo
