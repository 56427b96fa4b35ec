// The enrolment flows of the client library: owner registration, device join, device
// approval and the re-sealing after a data-key change, as plain functions over the database
// handle and the data key (DEK). The application's commands fetch what they need from its
// state, call these and convert the errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-client/src/server_lifecycle.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo_client::flows {

using store::SyncDb;

// What "vemo_init_prepare" hands the interface for the server's registration.
struct InitPrepared {
  std::string server_id;          // 12 characters
  std::string device_public_key;  // standard base64, 44 characters
  std::string identifier;         // three words
  std::string canary;             // standard base64 of the sealed registration marker
};

// What "vemo_join_prepare" hands the interface.
struct JoinPrepared {
  std::string server_id;
  std::string device_public_key;
  std::string identifier;
};

// Decodes a public key that came from outside (standard base64 of 32 bytes) and refuses a
// point of small order, for which every shared secret would be all zeros. Crypto errors:
// "invalid {role} base64", "invalid {role} length", "{role} is a low-order point".
[[nodiscard]] ClientResult<crypto::Key32> check_public_key(std::string_view text,
                                                           std::string_view role);

// A new device key pair, identifier and account master key, and the registration canary
// sealed under the DEK; then a "pending_init" row holding the private key and the master key.
// InvalidInput "DEK must be 32 bytes" before anything is stored; the uniqueness refusals.
[[nodiscard]] ClientResult<InitPrepared> init_prepare(SyncDb& db, crypto::ByteView dek,
                                                      std::string_view server_name,
                                                      std::string_view server_url);
// Records the server's answer and marks the row joined. The server key is checked first
// (check_public_key, role "server public key"); an unknown id fails with InvalidInput
// "unknown server". Nothing is written on any failure.
[[nodiscard]] ClientResult<void> init_finalize(SyncDb& db, std::string_view server_id,
                                               std::string_view device_id,
                                               std::string_view device_token,
                                               std::string_view server_public_key);
// The DEK sealed for the server's public key with this device's private key. NotFound
// "server" or "device private key", InvalidInput "server public key not set" or
// "DEK must be 32 bytes", Crypto "device private key invalid length", or the exchange's
// own errors.
[[nodiscard]] ClientResult<std::string> encrypt_dek_for_server(SyncDb& db, crypto::ByteView dek,
                                                               std::string_view server_id);

// A new device key pair and identifier, and a "pending_join" row holding the private key.
[[nodiscard]] ClientResult<JoinPrepared> join_prepare(SyncDb& db, crypto::ByteView dek,
                                                      std::string_view server_name,
                                                      std::string_view server_url);
// The device id and the pending-join token while the join waits for approval.
[[nodiscard]] ClientResult<void> join_store_pending(SyncDb& db, crypto::ByteView dek,
                                                    std::string_view server_id,
                                                    std::string_view device_id,
                                                    std::string_view pending_token);
// Opens the device token (sealed by the server) and the master key (sealed by the approving
// device), finishes the row, and opens the content DEK when one was sent. Both public keys
// are checked before anything is written.
[[nodiscard]] ClientResult<std::optional<SecretBytes>> join_finalize(
    SyncDb& db, crypto::ByteView dek, std::string_view server_id,
    std::string_view encrypted_device_token, std::string_view server_public_key,
    std::string_view encrypted_master_key, std::string_view main_device_public_key,
    std::optional<std::string_view> encrypted_content_dek);

// The account master key sealed for another device of the owner.
[[nodiscard]] ClientResult<std::string> encrypt_master_key_for_device(
    SyncDb& db, crypto::ByteView dek, std::string_view server_id,
    std::string_view recipient_public_key);
// This device's DEK itself sealed for another device of the owner, which adopts it.
[[nodiscard]] ClientResult<std::string> encrypt_content_dek_for_device(
    SyncDb& db, crypto::ByteView dek, std::string_view server_id,
    std::string_view recipient_public_key);

// store::reencrypt_all_secrets, run by the data-key swap inside its transaction.
[[nodiscard]] ClientResult<store::ResealOutcome> reencrypt_secrets_after_dek_swap(
    SyncDb& db, crypto::ByteView old_dek, crypto::ByteView new_dek);

}  // namespace vemo_client::flows
