// An in-process transport for tests that need exact message sequences: every message the
// engine sends is kept and handed to the test's responder, whose frames are read with the
// strict hub-message reader (an unreadable frame is dropped, as the connection task drops
// it) and queued for recv. The test can also queue frames itself, end the link, or let
// reconnect dial a fresh one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hub_script.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"

namespace tarnwick_test_support {

using vemo_sync_core::HubMessage;
using vemo_sync_core::Result;
using vemo_sync_core::SyncError;

// Safe for use from several threads; recv waits on `executor`'s context.
class ScriptedTransport final : public vemo_sync_core::SyncTransport {
 public:
  explicit ScriptedTransport(boost::asio::any_io_executor executor, Responder responder = {});

  // Answers every later send.
  void set_responder(Responder responder);
  // Queues a hub frame as if it had arrived (unreadable frames are dropped).
  void deliver(const std::string& frame);
  // The link ends: is_connected answers false, queued frames are lost, recv answers none.
  void end_link();
  // Whether reconnect may dial; reconnect then brings up a fresh, empty link.
  void set_can_reconnect(bool can);
  // The next reconnect fails with this error (once).
  void fail_next_reconnect(SyncError error);

  // Every message handed to send, in order (also those refused on a dead link).
  std::vector<nlohmann::json> sent() const;
  // Those of one "type".
  std::vector<nlohmann::json> sent_of(std::string_view type) const;
  std::size_t close_count() const;
  std::size_t reconnect_count() const;
  // Frames the reader refused.
  std::size_t dropped_count() const;

  boost::asio::awaitable<Result<void>> send(nlohmann::json message) override;
  boost::asio::awaitable<Result<std::optional<HubMessage>>> recv() override;
  boost::asio::awaitable<Result<void>> close() override;
  bool is_connected() const override;
  bool can_reconnect() const override;
  boost::asio::awaitable<Result<void>> reconnect() override;

 private:
  // Wakes a recv that waits; mu_ held.
  void wake_locked();

  const boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
  Responder responder_;                         // guarded by mu_
  std::deque<HubMessage> incoming_;             // guarded by mu_
  std::vector<nlohmann::json> sent_;            // guarded by mu_
  bool connected_ = true;                       // guarded by mu_
  bool can_reconnect_ = false;                  // guarded by mu_
  std::optional<SyncError> reconnect_failure_;  // guarded by mu_
  std::size_t closes_ = 0;                      // guarded by mu_
  std::size_t reconnects_ = 0;                  // guarded by mu_
  std::size_t dropped_ = 0;                     // guarded by mu_
  // The timer a waiting recv sleeps on; cancelled (on the executor) to wake it.
  std::shared_ptr<boost::asio::steady_timer> waiter_;  // guarded by mu_
};

}  // namespace tarnwick_test_support
