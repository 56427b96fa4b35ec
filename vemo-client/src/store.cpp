/*
 * Reads and writes three tables through the caller's SyncDb, binding each caller-supplied value as
 * a statement parameter. Server rows come back as loosely typed values and pass through
 * read_server_row, which turns them into a struct or rejects them. Secrets are sealed with
 * AES-256-GCM before they are written and opened after they are read. Database failures become the
 * client's error type through db_fail, while a missing row is an empty optional and not an error.
 * init_schema has to have created the tables before the other operations run.
 */
#include "vemo-client/src/store.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace vemo_client::store {
namespace {

using vemo_sync_core::Params;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncError;

std::unexpected<VemoClientError> db_fail(const SyncError& e) {
  return std::unexpected(VemoClientError::database(e.to_string()));
}

SqlValue text(std::string_view s) { return SqlValue(std::string(s)); }

// Null stands both for a column past the end of the row and for a value of another kind, so one
// check covers both. The pointer looks into the row and must not outlive it.
const std::string* text_at(const Row& row, std::size_t i) {
  return i < row.size() ? row[i].as_text() : nullptr;
}
const std::int64_t* integer_at(const Row& row, std::size_t i) {
  return i < row.size() ? row[i].as_integer() : nullptr;
}
std::optional<std::string> optional_text_at(const Row& row, std::size_t i) {
  if (const auto* t = text_at(row, i)) return *t;
  return std::nullopt;
}

}  // namespace

std::string_view registration_status_text(RegistrationStatus status) {
  switch (status) {
    case RegistrationStatus::PendingInit:
      return "pending_init";
    case RegistrationStatus::PendingJoin:
      return "pending_join";
    case RegistrationStatus::Joined:
      return "joined";
  }
  // Only a value cast from outside the enumerators gets here; it maps to the same state that
  // parse_registration_status gives unknown text.
  return "pending_join";
}

RegistrationStatus parse_registration_status(std::string_view text) {
  if (text == "joined") return RegistrationStatus::Joined;
  if (text == "pending_init") return RegistrationStatus::PendingInit;
  return RegistrationStatus::PendingJoin;
}

// These texts are the key column of vemo_server_secrets, so changing one leaves secrets already
// stored under the old text unfound.
std::string_view secret_name_text(SecretName name) {
  switch (name) {
    case SecretName::DevicePrivateKey:
      return "device_private_key";
    case SecretName::MasterKey:
      return "master_key";
    case SecretName::PendingToken:
      return "pending_token";
    case SecretName::MainDevicePublicKey:
      return "main_device_public_key";
  }
  return "device_private_key";
}

// The positions follow kServerColumns: 0 is id, 4 is device_token, 12 is last_health_ok. A change
// to the order of that list needs the same change here.
std::optional<VemoServerRow> read_server_row(const Row& row) {
  const auto* id = text_at(row, 0);
  const auto* name = text_at(row, 1);
  const auto* url = text_at(row, 2);
  const auto* identifier = text_at(row, 5);
  const auto* public_key = text_at(row, 6);
  const auto* status = text_at(row, 8);
  const auto* created = integer_at(row, 9);
  const auto* updated = integer_at(row, 10);
  if (!id || !name || !url || !identifier || !public_key || !status || !created || !updated) {
    return std::nullopt;
  }
  VemoServerRow out;
  out.id = *id;
  out.name = *name;
  out.server_url = *url;
  out.device_id = optional_text_at(row, 3);
  if (const auto* token = text_at(row, 4)) {
    // This is a second copy of the token; the one inside the row stays until the caller passes it
    // to wipe_text.
    out.device_token = vemo_sync_core::SecretText::copy_of(*token);
  }
  out.device_identifier = *identifier;
  out.device_public_key_b64 = *public_key;
  out.server_public_key_b64 = optional_text_at(row, 7);
  out.registration_status = parse_registration_status(*status);
  out.created_at = *created;
  out.updated_at = *updated;
  if (const auto* at = integer_at(row, 11)) out.last_health_at = *at;
  // Any nonzero integer reads as true, and a null leaves the field unset, which keeps "no result"
  // apart from "failed".
  if (const auto* ok = integer_at(row, 12)) out.last_health_ok = *ok != 0;
  return out;
}

void wipe_text(SqlValue& value) {
  // The value owns its text, so the bytes may be overwritten where they lie; only the
  // accessor is read-only.
  if (const std::string* text = value.as_text()) {
    vemo_sync_core::wipe(const_cast<std::string&>(*text));
  }
}

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  // This is wall-clock time, so a clock adjustment can make a later call return a smaller value;
  // updated_at is no strict order of writes.
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}

ClientResult<void> init_schema(SyncDb& db) {
  if (auto r = db.execute_batch(kSchema); !r) return db_fail(r.error());
  return {};
}

ClientResult<std::vector<VemoServerRow>> list_servers(SyncDb& db) {
  static const std::string kSql =
      "SELECT " + std::string(kServerColumns) + " FROM vemo_servers ORDER BY created_at DESC";
  auto rows = db.query_all_values(kSql, {});
  if (!rows) return db_fail(rows.error());
  std::vector<VemoServerRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (auto server = read_server_row(row)) out.push_back(std::move(*server));
    // Wiping comes after read_server_row has copied the token out, and also happens for rows it
    // rejected. The size check covers a row with fewer than five columns.
    if (row.size() > 4) wipe_text(row[4]);
  }
  return out;
}

ClientResult<std::optional<VemoServerRow>> get_server(SyncDb& db, std::string_view id) {
  static const std::string kSql =
      "SELECT " + std::string(kServerColumns) + " FROM vemo_servers WHERE id = ?";
  auto row = db.query_one_values(kSql, {text(id)});
  if (!row) return db_fail(row.error());
  // The result has two layers: the outer one failed above if the query failed, the inner one is
  // empty when no row matched.
  if (!*row) return std::optional<VemoServerRow>();
  auto server = read_server_row(**row);
  if ((*row)->size() > 4) wipe_text((**row)[4]);
  return server;
}

// Secrets go first, so a failure between the statements leaves a server row that can be deleted
// again, not secrets whose server is gone.
ClientResult<void> delete_server(SyncDb& db, std::string_view id) {
  if (auto r = db.run("DELETE FROM vemo_server_secrets WHERE server_id = ?", {text(id)}); !r) {
    return db_fail(r.error());
  }
  if (auto r = db.run("DELETE FROM vemo_servers WHERE id = ?", {text(id)}); !r) {
    return db_fail(r.error());
  }
  return {};
}

ClientResult<std::optional<SecretBytes>> get_secret(SyncDb& db, crypto::ByteView dek,
                                                    std::string_view server_id, SecretName name) {
  auto row = db.query_one_values(
      "SELECT encrypted_value FROM vemo_server_secrets WHERE server_id = ? AND key = ?",
      {text(server_id), text(secret_name_text(name))});
  if (!row) return db_fail(row.error());
  if (!*row || (*row)->empty()) return std::optional<SecretBytes>();
  const auto* blob = (**row)[0].as_blob();
  if (!blob) return std::optional<SecretBytes>();
  auto plain = crypto::aes256gcm_decrypt(dek, *blob);
  // A blob that does not open is an error and not an empty result, so a wrong DEK is not taken for
  // a secret that was never stored.
  if (!plain) return std::unexpected(std::move(plain.error()));
  return std::optional<SecretBytes>(std::move(*plain));
}

ClientResult<void> upsert_secret(SyncDb& db, crypto::ByteView dek, std::string_view server_id,
                                 SecretName name, crypto::ByteView plaintext) {
  auto sealed = crypto::aes256gcm_encrypt(dek, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::int64_t now = unix_millis_now();
  Params params{text(server_id), text(secret_name_text(name)), SqlValue(std::move(*sealed)),
                SqlValue(now)};
  // The conflict target is the table's primary key, so a second write for the same server and name
  // updates that row in place.
  if (auto r =
          db.run("INSERT INTO vemo_server_secrets (server_id, key, encrypted_value, updated_at) "
                 "VALUES (?, ?, ?, ?) ON CONFLICT (server_id, key) DO UPDATE SET "
                 "encrypted_value = excluded.encrypted_value, updated_at = excluded.updated_at",
                 params);
      !r) {
    return db_fail(r.error());
  }
  return {};
}

ClientResult<std::optional<std::string>> get_local_value(SyncDb& db, std::string_view key) {
  auto row = db.query_one_values("SELECT value FROM vemo_local_kv WHERE key = ?", {text(key)});
  if (!row) return db_fail(row.error());
  if (!*row || (*row)->empty()) return std::optional<std::string>();
  return optional_text_at(**row, 0);
}

// The time comes from the caller here, whereas upsert_secret reads the clock itself.
ClientResult<void> set_local_value(SyncDb& db, std::string_view key, std::string_view value,
                                   std::int64_t time_ms) {
  if (auto r = db.run("INSERT INTO vemo_local_kv (key, value, updated_at) VALUES (?, ?, ?) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                      "updated_at = excluded.updated_at",
                      {text(key), text(value), SqlValue(time_ms)});
      !r) {
    return db_fail(r.error());
  }
  return {};
}

}  // namespace vemo_client::store
