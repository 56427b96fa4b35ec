/*
 * The fallback reconnect, whose failure surfaces only once it is awaited.
 */
#include "vemo-sync-core/src/wire/transport.hpp"

namespace vemo_sync_core {

boost::asio::awaitable<Result<void>> SyncTransport::reconnect() {
  co_return fail(SyncError::connection_closed());
}

}  // namespace vemo_sync_core
