// The server and secret store: which servers this device has begun or finished registering
// with, the per-server secrets (sealed under the data key, never in the clear on disk) and a
// few small local values, all in the shared database file.
//
// Every operation runs its statements on the caller's thread through the one database
// interface; the store has no lock of its own. A multi-statement operation is not atomic
// unless its caller wraps it in a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"

namespace vemo_client::store {

using vemo_sync_core::SyncDb;

// The three tables, created if missing; no indexes, triggers or foreign keys.
inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS vemo_servers (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  server_url TEXT NOT NULL,\n"
    "  device_id TEXT,\n"
    "  device_token TEXT,\n"
    "  device_identifier TEXT NOT NULL,\n"
    "  device_public_key_b64 TEXT NOT NULL,\n"
    "  server_public_key_b64 TEXT,\n"
    "  registration_status TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  last_health_at INTEGER,\n"
    "  last_health_ok INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS vemo_server_secrets (\n"
    "  server_id TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  encrypted_value BLOB NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (server_id, key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS vemo_local_kv (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n";

// Where a server's registration stands. Stored as "pending_init", "pending_join", "joined".
enum class RegistrationStatus { PendingInit, PendingJoin, Joined };

std::string_view registration_status_text(RegistrationStatus status);
// Exact "joined" and exact "pending_init" read as themselves; every other text reads as
// PendingJoin, so an unknown state is never mistaken for a finished registration.
RegistrationStatus parse_registration_status(std::string_view text);

// The names of the per-server secrets.
enum class SecretName {
  DevicePrivateKey,     // "device_private_key": the device's X25519 private key
  MasterKey,            // "master_key": the account master key
  PendingToken,         // "pending_token": a joining device's token while it waits
  MainDevicePublicKey,  // "main_device_public_key": reserved, nothing stores it
};

std::string_view secret_name_text(SecretName name);

// One vemo_servers row, fields in column order.
struct VemoServerRow {
  std::string id;
  std::string name;
  std::string server_url;
  std::optional<std::string> device_id;
  // The hub's bearer secret for this device: read into a buffer that is zeroed when the
  // row goes (the query's own copy is zeroed as soon as it is read).
  std::optional<vemo_sync_core::SecretText> device_token;
  std::string device_identifier;
  std::string device_public_key_b64;
  std::optional<std::string> server_public_key_b64;
  RegistrationStatus registration_status = RegistrationStatus::PendingJoin;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_health_at;
  std::optional<bool> last_health_ok;

  bool operator==(const VemoServerRow&) const = default;
};

// The 13 columns in table order, as list_servers and get_server select them.
inline constexpr std::string_view kServerColumns =
    "id, name, server_url, device_id, device_token, device_identifier, device_public_key_b64, "
    "server_public_key_b64, registration_status, created_at, updated_at, last_health_at, "
    "last_health_ok";

// The row-reading rule: the row when the required columns hold values of their kind (text
// for id, name, server_url, device_identifier, device_public_key_b64, registration_status;
// integers for created_at and updated_at), otherwise none. Optional text columns holding
// anything but text read as absent, as do the health columns unless they hold integers.
std::optional<VemoServerRow> read_server_row(const vemo_sync_core::Row& row);

// Zeroes the bytes of a text value in place, for values that carried a secret on their way
// to or from a statement; other values are left as they are.
void wipe_text(vemo_sync_core::SqlValue& value);

// The store's clock: Unix milliseconds, 0 for a clock before 1970.
std::int64_t unix_millis_now();

// Creates the three tables if missing.
[[nodiscard]] ClientResult<void> init_schema(SyncDb& db);

// Every readable server row, newest creation first; unreadable rows are left out.
[[nodiscard]] ClientResult<std::vector<VemoServerRow>> list_servers(SyncDb& db);
// The row with that id; none when missing or unreadable.
[[nodiscard]] ClientResult<std::optional<VemoServerRow>> get_server(SyncDb& db,
                                                                    std::string_view id);
// Deletes the server's secrets, then its row. A missing id is no failure.
[[nodiscard]] ClientResult<void> delete_server(SyncDb& db, std::string_view id);

// The secret opened under the DEK; none when there is no row or the stored value is not a
// blob. Opening failures are Crypto errors ("invalid AES-256 key length", "invalid encrypted
// blob", "decrypt failed").
[[nodiscard]] ClientResult<std::optional<SecretBytes>> get_secret(SyncDb& db, crypto::ByteView dek,
                                                                  std::string_view server_id,
                                                                  SecretName name);
// Seals the plaintext under the DEK with a fresh nonce and writes it, replacing any value of
// the same server and name. Nothing is written when sealing fails.
[[nodiscard]] ClientResult<void> upsert_secret(SyncDb& db, crypto::ByteView dek,
                                               std::string_view server_id, SecretName name,
                                               crypto::ByteView plaintext);

// The local value of that key; none when missing or not text.
[[nodiscard]] ClientResult<std::optional<std::string>> get_local_value(SyncDb& db,
                                                                       std::string_view key);
// Writes the value with the caller's time (Unix milliseconds), replacing an existing one.
[[nodiscard]] ClientResult<void> set_local_value(SyncDb& db, std::string_view key,
                                                 std::string_view value, std::int64_t time_ms);

}  // namespace vemo_client::store
