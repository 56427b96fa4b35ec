// The connection task over TLS ("wss://"), in a translation unit of its own to keep
// each unit's build small.
#include "vemo-sync-core/src/link/ws_connection_task.hpp"

namespace vemo_sync_core::ws_detail {

asio::awaitable<Result<std::unique_ptr<Connection::TaskHandle>>> start_tls_link(
    Strand strand, std::shared_ptr<Shared> shared, const Target& target, ConnectionConfig config,
    std::shared_ptr<ssl::context> tls) {
  co_return co_await dial_and_start<TlsWs>(std::move(strand), std::move(shared), target,
                                           std::move(config), std::move(tls));
}

}  // namespace vemo_sync_core::ws_detail
