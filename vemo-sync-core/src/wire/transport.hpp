// The channel through which the sync engine talks to the hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

// The engine holds its transport as a std::shared_ptr<SyncTransport> and never sees a
// socket. Implementations are safe for concurrent use from several tasks. A dead link is
// reported at once: recv answers none and send fails with ConnectionClosed.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  // Accepts one complete client message (the envelope) for delivery. Success does not
  // mean the hub has received it.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> send(nlohmann::json message) = 0;
  // The next hub message in order of arrival, waiting until one comes. None: no message
  // will come on the present link.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<HubMessage>>> recv() = 0;
  // Shuts the link down; is_connected answers false from then on.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> close() = 0;
  // Whether the link is up now. Cheap.
  [[nodiscard]] virtual bool is_connected() const = 0;
  // Whether reconnect can dial a new link. Default: false.
  [[nodiscard]] virtual bool can_reconnect() const { return false; }
  // Replaces the link with a freshly dialled one. Default: does nothing and completes at
  // once with ConnectionClosed.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> reconnect();
};

}  // namespace vemo_sync_core
