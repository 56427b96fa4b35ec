// The server this device works with and its identity there: the device id, the server's
// public key and the device private key opened with the data key.
#pragma once

#include <optional>
#include <string>

#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo::commands {

struct DeviceIdentity {
  std::string device_id;
  std::string server_public_key_b64;
  SecretBytes device_private_key;  // as stored; its users check the length
};

// The readable server row created last (among equal creation times, the one listed last),
// whatever its registration status; none without a readable row.
[[nodiscard]] AppResult<std::optional<vemo_client::store::VemoServerRow>> current_server(
    AppState& state);

// Needs the data key (Locked, before anything is read) and a joined current server with its
// device id and server key: NotRegistered "no registered server", "server registration
// incomplete" or "device private key missing".
[[nodiscard]] AppResult<DeviceIdentity> device_identity(AppState& state);

// Removes every server whose registration is not finished, with its secrets, so that a new
// registration can start. It selects by the status column itself: a row too damaged to read
// (and so invisible to the listing) still goes, and can never block a later registration.
// Joined rows stay. Both deletions run in one transaction.
[[nodiscard]] AppResult<void> delete_unfinished_servers(AppState& state);

}  // namespace vemo::commands
