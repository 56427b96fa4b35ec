// The WebSocket implementation of the sync transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"
#include "vemo-sync-core/src/link/ws_connection.hpp"

namespace vemo_sync_core {

using WsClientConfig = ConnectionConfig;

// The URL that is dialled for `url` and an optional token: a "/" path is added when the
// address has none (before any query or fragment), and the token goes into the query as
// "token=<percent-encoded token>", before any fragment.
[[nodiscard]] std::string build_hub_url(std::string_view url,
                                        std::optional<std::string_view> token);

// Keeps one current Connection and implements the transport on it. A client exists only
// after a successful first dial. Safe for concurrent use; each operation works on the
// connection that was current when it started.
class WsClient final : public SyncTransport {
 public:
  // Dials `url` as given (plus "/" when it has no path). The device proves itself later
  // with the "auth" message.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> connect(
      std::string device_id, std::string url);
  // As connect, with the token in the URL's query when one is given.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> connect_with_token(
      std::string device_id, std::string url, std::optional<std::string> token);
  // As connect_with_token, with the intervals, dial time-out and extra trusted CAs given.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<WsClient>>>
  connect_with_config(std::string device_id, std::string url, std::optional<std::string> token,
                      WsClientConfig config);

  WsClient(std::string device_id, std::string url, WsClientConfig config,
           std::shared_ptr<Connection> connection);
  // Zeroes the stored URL (it may carry the token); the current connection's task stops.
  ~WsClient() override;

  // The connection the operations use now.
  [[nodiscard]] std::shared_ptr<Connection> current() const;
  const std::string& device_id() const { return device_id_; }

  // Queues the message; fails with ConnectionClosed when the link is down.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send(nlohmann::json message) override;
  // The next hub message, or none at once when the link is down (messages still queued
  // on a dead link are not delivered). Never fails.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<HubMessage>>> recv() override;
  // Signals shutdown and clears the connected flag; does not wait for the task.
  [[nodiscard]] boost::asio::awaitable<Result<void>> close() override;
  [[nodiscard]] bool is_connected() const override;
  [[nodiscard]] bool can_reconnect() const override { return true; }
  // Shuts the current link (at most about 2 seconds), dials the stored URL again and
  // makes the new link current. On failure the old, shut link stays current.
  [[nodiscard]] boost::asio::awaitable<Result<void>> reconnect() override;

 private:
  const std::string device_id_;
  std::string url_;  // the dialled URL, token included; never logged unredacted
  const WsClientConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<Connection> current_;  // guarded by mu_; never held across a wait
};

}  // namespace vemo_sync_core
