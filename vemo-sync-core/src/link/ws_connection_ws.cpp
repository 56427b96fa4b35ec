// The connection task over plain TCP ("ws://"), in a translation unit of its own to keep
// each unit's build small.
#include "vemo-sync-core/src/link/ws_connection_task.hpp"

namespace vemo_sync_core::ws_detail {

asio::awaitable<Result<std::unique_ptr<Connection::TaskHandle>>> start_plain_link(
    Strand strand, std::shared_ptr<Shared> shared, const Target& target, ConnectionConfig config) {
  co_return co_await dial_and_start<PlainWs>(std::move(strand), std::move(shared), target,
                                             std::move(config), nullptr);
}

}  // namespace vemo_sync_core::ws_detail
