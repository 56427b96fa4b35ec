// The server lifecycle of the server store: creating a server row when a device starts to
// register, recording what the server answers, finishing the registration, and re-sealing
// every stored secret when the data key changes.
//
//   no row      --create_server_via_init-->        pending_init  (device_private_key, master_key)
//   pending_init --finalize_init-->                joined
//   no row      --create_server_via_join-->        pending_join  (device_private_key)
//   pending_join --store_pending_join-->           pending_join  (+ device_id, pending_token)
//   pending_join --finalize_join_with_master_key--> joined       (+ master_key, - pending_token)
//
// The operations do not read a row's status before writing; the registration flows call
// them in this order. An operation on a server id that names no row fails with InvalidInput
// "unknown server" and writes nothing, so no secret is ever stored for a server that does
// not exist. Apart from reencrypt_all_secrets (run inside the caller's transaction) the
// operations are separate statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/error.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo_client::store {

inline constexpr std::size_t kServerIdLength = 12;
inline constexpr std::string_view kServerIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kUnknownServer = "unknown server";

// The name trimmed of Unicode White_Space at both ends.
[[nodiscard]] std::string normalize_server_name(std::string_view name);
// The URL trimmed the same way, then without any trailing "/".
[[nodiscard]] std::string normalize_server_url(std::string_view url);
// 12 characters drawn uniformly from kServerIdAlphabet with the secure random source.
[[nodiscard]] std::string generate_server_id();

// InvalidInput "server URL already exists" when a row has exactly that URL, then
// "server name already exists" when a row has exactly that name.
[[nodiscard]] ClientResult<void> ensure_unique_server(SyncDb& db, std::string_view name,
                                                      std::string_view server_url);

struct CreatedServer {
  std::string server_id;
  std::string device_public_key;
  std::string device_identifier;
  std::string canary;  // empty for a join
};

// A new "pending_init" row under the normalised name and URL with the device private key and
// the master key stored as secrets. The uniqueness test runs first and writes nothing when it
// fails; a failure after the insert leaves what was written (the next registration removes
// unfinished rows).
[[nodiscard]] ClientResult<CreatedServer> create_server_via_init(
    SyncDb& db, crypto::ByteView dek, std::string_view name, std::string_view server_url,
    std::string_view device_identifier, std::string_view device_public_key,
    crypto::ByteView device_private_key, crypto::ByteView master_key, std::string_view canary);
// The same for a joining device: a "pending_join" row with only the device private key.
[[nodiscard]] ClientResult<CreatedServer> create_server_via_join(
    SyncDb& db, crypto::ByteView dek, std::string_view name, std::string_view server_url,
    std::string_view device_identifier, std::string_view device_public_key,
    crypto::ByteView device_private_key);

// Records the device id the server handed out and stores the pending-join token as a
// secret (replacing an earlier one).
[[nodiscard]] ClientResult<void> store_pending_join(SyncDb& db, crypto::ByteView dek,
                                                    std::string_view server_id,
                                                    std::string_view device_id,
                                                    std::string_view pending_token);
// Writes the server's answer into the row and marks it joined. Needs no data key.
[[nodiscard]] ClientResult<void> finalize_init(SyncDb& db, std::string_view server_id,
                                               std::string_view device_id,
                                               std::string_view device_token,
                                               std::string_view server_public_key,
                                               std::int64_t time_ms);
// Writes the device token and the server key, marks the row joined (its device id stays),
// stores the master key and drops the pending-join token.
[[nodiscard]] ClientResult<void> finalize_join_with_master_key(SyncDb& db, crypto::ByteView dek,
                                                               std::string_view server_id,
                                                               std::string_view device_token,
                                                               std::string_view server_public_key,
                                                               crypto::ByteView master_key);

// A stored secret by its server and its kind (the table's key text); never its value.
struct SecretRef {
  std::string server_id;
  std::string key;

  bool operator==(const SecretRef&) const = default;
};

// What moving the secrets to a new data key did.
struct ResealOutcome {
  std::size_t resealed = 0;           // secrets re-sealed under the new key
  std::vector<SecretRef> unreadable;  // secrets that open under neither key, left as they are
};

// Moves every stored secret from the old data key to the new one, for a data-key change.
// Meant to run inside the caller's transaction, on the transaction's handle. Each blob is
// looked at: one that opens under the old key is re-sealed under the new key (all with one
// common updated_at); one that already opens under the new key (sealed by an earlier,
// interrupted change) is left as it is; a value that is not a blob is no secret and is left
// alone. A secret that opens under neither key is left as it is and reported: no key that
// could open it is lost by finishing the change, so it does not hold the change up.
[[nodiscard]] ClientResult<ResealOutcome> reencrypt_all_secrets(SyncDb& db,
                                                                crypto::ByteView old_dek,
                                                                crypto::ByteView new_dek);

}  // namespace vemo_client::store
