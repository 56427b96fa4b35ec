// A link to the hub that is down for good: sends fail with ConnectionClosed and no message
// ever arrives. For engine tests that must never reach a hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "vemo-sync-core/src/wire/transport.hpp"

namespace vemo_sync_core::testing {

class OfflineTransport : public SyncTransport {
 public:
  // With `redial`, the link claims it can be redialled, and every redial is refused.
  explicit OfflineTransport(bool redial = false) : redial_(redial) {}

  boost::asio::awaitable<Result<void>> send(nlohmann::json) override {
    co_return fail(SyncError::connection_closed());
  }
  boost::asio::awaitable<Result<std::optional<HubMessage>>> recv() override {
    co_return std::optional<HubMessage>();
  }
  boost::asio::awaitable<Result<void>> close() override { co_return Result<void>(); }
  bool is_connected() const override { return false; }
  bool can_reconnect() const override { return redial_; }
  boost::asio::awaitable<Result<void>> reconnect() override {
    if (!redial_) co_return co_await SyncTransport::reconnect();
    co_return fail(SyncError::websocket("Failed to connect: refused"));
  }

 private:
  const bool redial_;
};

}  // namespace vemo_sync_core::testing
