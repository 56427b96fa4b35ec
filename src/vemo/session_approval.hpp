// Agent session approval: the account's keys in the form the server can open, for the
// interface to send with its approval of an agent's session. Nothing is stored and no state
// changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/vemo/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::agents {

// The opened mail private keys by key version.
using MailKeyMap = std::map<std::uint32_t, vemo_client::SecretBytes>;

// What the approval reads of the current server row.
struct ApprovalServer {
  bool joined = false;
  std::optional<std::string> server_public_key_b64;
};

// {"encrypted_dek": the data key sealed for the server, "mail_keys": [{"version",
// "wrapped"}] every loaded mail key wrapped for the server's public key, ascending version}.
// `server` is the current server (none when there is none); `mail_keys` is read as given
// (the caller holds its mutex for the whole call); `encrypt_dek` seals the data key for the
// current server and runs last, only when everything else succeeded. Errors in this order:
// NotRegistered "no registered server" (none, or not joined), NotRegistered "server public
// key missing" (absent, not canonical base64, or not 32 bytes), InvalidInput "this device
// has no mail keys loaded", then the errors of wrapping and of `encrypt_dek`.
[[nodiscard]] AppResult<nlohmann::ordered_json> session_approval(
    const std::optional<ApprovalServer>& server, const MailKeyMap& mail_keys,
    const std::function<AppResult<std::string>()>& encrypt_dek);

}  // namespace vemo::agents
