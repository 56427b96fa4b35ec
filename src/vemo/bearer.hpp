// The bearer header values the interface attaches to the server's device calls ("Bearer "
// and the device token) and to the approval poll of a joining device ("Bearer " and the
// pending-join token). The command bodies look up the current server and, for the pending
// token, the data key, and hand them in.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "src/vemo/error.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo::devices {

// The body of "vemo_device_bearer" over the current server (none when there is none). It
// needs no data key: the device token is a plain column of the server row. NotRegistered "no
// registered server" (none, or not joined) or "device token missing".
[[nodiscard]] AppResult<nlohmann::ordered_json> device_bearer(
    const std::optional<vemo_client::store::VemoServerRow>& current);

// The body of "vemo_pending_bearer" over the data key (the caller's copy; the caller answers
// Locked when it has none) and the current server. NotRegistered "no pending join" (none, or
// not pending_join), the store's errors converted, NotRegistered "pending token missing",
// Crypto "bad pending token" (not UTF-8).
[[nodiscard]] AppResult<nlohmann::ordered_json> pending_bearer(
    vemo_client::store::SyncDb& db, std::span<const std::uint8_t> dek,
    const std::optional<vemo_client::store::VemoServerRow>& current);

}  // namespace vemo::devices
