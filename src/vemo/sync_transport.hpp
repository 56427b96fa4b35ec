// The application's channel to the hub: the WebSocket client with pacing, a reply time
// limit and attribution of anonymous refusals added. It never dials again; a lost link
// ends in the sync supervisor's back-off and a new client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"

namespace vemo {

// Monotonic time and waiting, as the pacer and the reply limit see them. The application
// uses the steady clock; tests move a clock of their own by hand.
class PaceClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PaceClock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Completes once now() has reached `deadline`: true. False when the waiting task was
  // cancelled first. Never throws.
  [[nodiscard]] virtual boost::asio::awaitable<bool> sleep_until(TimePoint deadline) = 0;
};

// The steady clock and its timers.
[[nodiscard]] std::shared_ptr<PaceClock> steady_pace_clock();

// Told the table names of every "versions" message, in no defined order. Called on the
// receiving task, so it must return quickly.
using TableObserver = std::function<void(std::span<const std::string_view> tables)>;

// A SyncTransport over another (in the application, the connected WebSocket client):
//  - at most kMaxSendsPerWindow sends in any kPaceWindow; a send waits for its turn, and
//    concurrent senders go in the order they arrived. Receiving never waits for a sender;
//  - the "rid" of the last message sent is awaited: while it is unanswered, a receive
//    gives up after kReplyLimit with Timeout (logged as "sync.timeout");
//  - a hub "error" without a rid is handed over as the reply to the awaited request
//    ("sync.hub_refused" with its code), so the engine sees the refusal where it waits;
//  - the observer sees the table list of every "versions" message.
// It cannot reconnect (can_reconnect is false, reconnect fails with ConnectionClosed).
class PacedTransport final : public vemo_sync_core::SyncTransport {
 public:
  static constexpr std::chrono::seconds kPaceWindow{10};
  static constexpr std::size_t kMaxSendsPerWindow = 80;
  static constexpr std::chrono::seconds kReplyLimit{60};

  explicit PacedTransport(std::shared_ptr<vemo_sync_core::SyncTransport> inner,
                          TableObserver observer = {},
                          std::shared_ptr<PaceClock> clock = steady_pace_clock());
  PacedTransport(const PacedTransport&) = delete;
  PacedTransport& operator=(const PacedTransport&) = delete;

  // Waits for the pacing turn, records the message's "rid" (a string, else nothing is
  // awaited), then forwards it; the inner result comes back unchanged. A failed send
  // still counts against the window. A sender cancelled while it waits sends nothing and
  // gets Timeout.
  [[nodiscard]] boost::asio::awaitable<vemo_sync_core::Result<void>> send(
      nlohmann::json message) override;
  // The inner receive, limited to kReplyLimit from the call while a request is awaited.
  // Inner errors and the end of the link come back unchanged.
  [[nodiscard]] boost::asio::awaitable<
      vemo_sync_core::Result<std::optional<vemo_sync_core::HubMessage>>>
  recv() override;
  // Forwarded; the pacing record and the awaited rid stay as they are.
  [[nodiscard]] boost::asio::awaitable<vemo_sync_core::Result<void>> close() override;
  [[nodiscard]] bool is_connected() const override;

 private:
  // Waits until fewer than kMaxSendsPerWindow sends lie within the window, then records
  // this one. False when the wait was cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> pace();
  // The observer call and the awaited-rid bookkeeping of one received message.
  void note_received(vemo_sync_core::HubMessage& message);

  const std::shared_ptr<vemo_sync_core::SyncTransport> inner_;
  const TableObserver observer_;
  const std::shared_ptr<PaceClock> clock_;

  // Held across the pacing wait, so senders queue behind each other in arrival order.
  vemo_sync_core::ExchangeLock pace_lock_;
  std::deque<PaceClock::TimePoint> send_times_;  // guarded by pace_lock_; oldest first

  mutable std::mutex rid_mu_;               // never held across a wait
  std::optional<std::string> awaited_rid_;  // guarded by rid_mu_
};

}  // namespace vemo
