/*
 * Keeps server rows and their sealed secrets in step, from the start of a registration to a change
 * of data key. create_server normalises the name and URL, tests that they are unique, inserts the
 * row and then seals the secrets under the DEK; the later steps find that row by its generated id
 * and fill the columns left NULL. Where an operation writes both, the row goes first and the
 * secrets follow, so an id that matches no row stops it before a secret is stored. Failures come
 * back as ClientResult values.
 */
#include "vemo-client/src/server_lifecycle.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <utility>

#include "vemo-client/src/secret_bytes.hpp"

namespace vemo_client::store {
namespace {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncError;

// Returning std::unexpected rather than a full result lets the same helper serve functions with
// different ClientResult value types.
std::unexpected<VemoClientError> db_fail(const SyncError& e) {
  return std::unexpected(VemoClientError::database(e.to_string()));
}
std::unexpected<VemoClientError> unknown_server() {
  return std::unexpected(VemoClientError::invalid_input(std::string(kUnknownServer)));
}

// Makes an owned copy, so the bound value does not depend on the caller's view. For a token that
// copy is one more place to wipe, which the finalize functions do with wipe_text.
SqlValue text(std::string_view s) { return SqlValue(std::string(s)); }

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  // Zero-width space (0x200B) lies just past the 0x2000 to 0x200A range and is not in the set, so
  // it stays in a name.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` and its length in bytes; a byte that starts no valid
// sequence reads as itself (never white space), so malformed text is kept, not trimmed.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text is never read past
  // it and falls through to the last return.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the high bits and each continuation byte six more. For C2 A0: 0x02 << 6 is
  // 0x80, or 0x20 gives 0xA0, the no-break space, with length 2.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | at(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2), 3};
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  }
  // The replacement character is not in the white space set, and a length of 1 moves the caller on
  // by a single byte. A lone A0 byte is therefore kept, although the code point 0xA0 would be
  // trimmed.
  return {0xFFFD, 1};
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  s.remove_prefix(begin);
  // Trailing: walk forward remembering where the last run of white space began.
  std::size_t end = s.size();
  // Walking forward keeps decoding on sequence boundaries. For "a b" followed by two spaces the
  // run starts at 1, is cancelled by "b", starts again at 3, and the result is the first 3 bytes.
  // Text that is all white space is already empty here, so npos stays and an empty view is
  // returned.
  std::size_t run_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    if (is_white_space(c)) {
      if (run_start == std::string_view::npos) run_start = i;
    } else {
      run_start = std::string_view::npos;
    }
    i += n;
  }
  if (run_start != std::string_view::npos) end = run_start;
  return s.substr(0, end);
}

// The row count of an update is how an unknown id shows: nothing matched.
ClientResult<bool> updated_one(const vemo_sync_core::Result<std::uint64_t>& r) {
  if (!r) return db_fail(r.error());
  return *r > 0;
}

// Shared by the init and join paths; whether master_key is present decides both the status and
// whether a second secret is stored. The canary is only handed through to the result and is not
// written to the database.
ClientResult<CreatedServer> create_server(SyncDb& db, crypto::ByteView dek, std::string_view name,
                                          std::string_view server_url,
                                          std::string_view device_identifier,
                                          std::string_view device_public_key,
                                          crypto::ByteView device_private_key,
                                          std::optional<crypto::ByteView> master_key,
                                          std::string_view canary) {
  // Normalised before the uniqueness test so that the test compares the same text the insert
  // stores; otherwise a trailing "/" or space would let a duplicate through.
  const std::string clean_name = normalize_server_name(name);
  const std::string clean_url = normalize_server_url(server_url);
  if (auto r = ensure_unique_server(db, clean_name, clean_url); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::string id = generate_server_id();
  const std::int64_t now = unix_millis_now();
  const RegistrationStatus status =
      master_key ? RegistrationStatus::PendingInit : RegistrationStatus::PendingJoin;
  // Eight placeholders take eight values in column order, with the same timestamp for created_at
  // and updated_at. Device id, device token and server key stay NULL until the server has
  // answered.
  if (auto r = db.run(
          "INSERT INTO vemo_servers (id, name, server_url, device_id, device_token, "
          "device_identifier, device_public_key_b64, server_public_key_b64, registration_status, "
          "created_at, updated_at, last_health_at, last_health_ok) "
          "VALUES (?, ?, ?, NULL, NULL, ?, ?, NULL, ?, ?, ?, NULL, NULL)",
          {text(id), text(clean_name), text(clean_url), text(device_identifier),
           text(device_public_key), text(registration_status_text(status)), SqlValue(now),
           SqlValue(now)});
      !r) {
    return db_fail(r.error());
  }
  if (auto r = upsert_secret(db, dek, id, SecretName::DevicePrivateKey, device_private_key); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (master_key) {
    if (auto r = upsert_secret(db, dek, id, SecretName::MasterKey, *master_key); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The id is moved out only here, after the secrets have been stored under it.
  return CreatedServer{std::move(id), std::string(device_public_key),
                       std::string(device_identifier), std::string(canary)};
}

}  // namespace

std::string normalize_server_name(std::string_view name) {
  return std::string(trim_white_space(name));
}

std::string normalize_server_url(std::string_view url) {
  // White space goes first, since a space after the last "/" would hide it from the loop: "host//
  // " becomes "host". A URL made only of slashes ends up empty.
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string generate_server_id() {
  ensure_sodium();
  std::array<unsigned char, kServerIdLength> raw{};
  // One random byte per character; masking keeps the index within 0 to 63. Byte 200 gives 200 & 63
  // = 8, which is the character "6", and each character is reached by four byte values.
  randombytes_buf(raw.data(), raw.size());
  std::string id(kServerIdLength, '_');
  // 64 divides 256: the low six bits of a uniform byte are uniform.
  for (std::size_t i = 0; i < raw.size(); ++i) id[i] = kServerIdAlphabet[raw[i] & 63];
  sodium_memzero(raw.data(), raw.size());
  return id;
}

ClientResult<void> ensure_unique_server(SyncDb& db, std::string_view name,
                                        std::string_view server_url) {
  // Matches the exact text, so callers must pass values already normalised, as create_server does.
  // When both URL and name are taken, the URL is the one reported.
  auto by_url = db.query_one_values("SELECT id FROM vemo_servers WHERE server_url = ? LIMIT 1",
                                    {text(server_url)});
  if (!by_url) return db_fail(by_url.error());
  if (*by_url) return std::unexpected(VemoClientError::invalid_input("server URL already exists"));
  auto by_name =
      db.query_one_values("SELECT id FROM vemo_servers WHERE name = ? LIMIT 1", {text(name)});
  if (!by_name) return db_fail(by_name.error());
  if (*by_name)
    return std::unexpected(VemoClientError::invalid_input("server name already exists"));
  return {};
}

ClientResult<CreatedServer> create_server_via_init(
    SyncDb& db, crypto::ByteView dek, std::string_view name, std::string_view server_url,
    std::string_view device_identifier, std::string_view device_public_key,
    crypto::ByteView device_private_key, crypto::ByteView master_key, std::string_view canary) {
  // The view becomes a filled optional even if it has no bytes, so this path gives pending_init
  // whatever the key's length.
  return create_server(db, dek, name, server_url, device_identifier, device_public_key,
                       device_private_key, master_key, canary);
}

ClientResult<CreatedServer> create_server_via_join(SyncDb& db, crypto::ByteView dek,
                                                   std::string_view name,
                                                   std::string_view server_url,
                                                   std::string_view device_identifier,
                                                   std::string_view device_public_key,
                                                   crypto::ByteView device_private_key) {
  return create_server(db, dek, name, server_url, device_identifier, device_public_key,
                       device_private_key, std::nullopt, {});
}

ClientResult<void> store_pending_join(SyncDb& db, crypto::ByteView dek, std::string_view server_id,
                                      std::string_view device_id, std::string_view pending_token) {
  // The token is sealed before anything is written, so a bad key writes nothing either.
  if (dek.size() != crypto::kKeySize) return crypto_fail("invalid AES-256 key length");
  const std::int64_t now = unix_millis_now();
  // Setting the device id also proves that the row exists: a count of zero returns before the
  // token is stored.
  auto updated =
      updated_one(db.run("UPDATE vemo_servers SET device_id = ?, updated_at = ? WHERE id = ?",
                         {text(device_id), SqlValue(now), text(server_id)}));
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return unknown_server();
  return upsert_secret(db, dek, server_id, SecretName::PendingToken,
                       crypto::as_bytes(pending_token));
}

ClientResult<void> finalize_init(SyncDb& db, std::string_view server_id, std::string_view device_id,
                                 std::string_view device_token, std::string_view server_public_key,
                                 std::int64_t time_ms) {
  // Built in place: a braced list would leave an unwiped copy of the token behind.
  Params params;
  // Room for all six values up front, so that growing the list does not move the token and leave
  // its bytes in a freed block.
  params.reserve(6);
  params.push_back(text(device_id));
  params.push_back(text(device_token));
  params.push_back(text(server_public_key));
  params.push_back(text(registration_status_text(RegistrationStatus::Joined)));
  params.push_back(SqlValue(time_ms));
  params.push_back(text(server_id));
  auto ran = db.run(
      "UPDATE vemo_servers SET device_id = ?, device_token = ?, server_public_key_b64 = ?, "
      "registration_status = ?, updated_at = ? WHERE id = ?",
      params);
  // Index 1 is the device token, so this must follow any change in the push order. It runs before
  // the result is examined, which wipes the token on the failure paths too.
  wipe_text(params[1]);
  auto updated = updated_one(ran);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return unknown_server();
  return {};
}

ClientResult<void> finalize_join_with_master_key(SyncDb& db, crypto::ByteView dek,
                                                 std::string_view server_id,
                                                 std::string_view device_token,
                                                 std::string_view server_public_key,
                                                 crypto::ByteView master_key) {
  // Checked before the update, because upsert_secret needs the key only after the row has been
  // marked joined.
  if (dek.size() != crypto::kKeySize) return crypto_fail("invalid AES-256 key length");
  const std::int64_t now = unix_millis_now();
  Params params;  // built in place, as above
  params.reserve(5);
  params.push_back(text(device_token));
  params.push_back(text(server_public_key));
  params.push_back(text(registration_status_text(RegistrationStatus::Joined)));
  params.push_back(SqlValue(now));
  params.push_back(text(server_id));
  auto ran = db.run(
      "UPDATE vemo_servers SET device_token = ?, server_public_key_b64 = ?, "
      "registration_status = ?, updated_at = ? WHERE id = ?",
      params);
  // Here the token is pushed first, hence index 0, unlike in finalize_init.
  wipe_text(params[0]);
  auto updated = updated_one(ran);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return unknown_server();
  if (auto r = upsert_secret(db, dek, server_id, SecretName::MasterKey, master_key); !r) return r;
  // Deleted last, so a failure to store the master key leaves the pending token in place. The row
  // count is not looked at: a token that was never stored is no error.
  if (auto r = db.run("DELETE FROM vemo_server_secrets WHERE server_id = ? AND key = ?",
                      {text(server_id), text(secret_name_text(SecretName::PendingToken))});
      !r) {
    return db_fail(r.error());
  }
  return {};
}

ClientResult<ResealOutcome> reencrypt_all_secrets(SyncDb& db, crypto::ByteView old_dek,
                                                  crypto::ByteView new_dek) {
  // The rows are fetched in full before the first update, so rewriting encrypted_value does not
  // disturb the loop that reads them.
  auto rows =
      db.query_all_values("SELECT server_id, key, encrypted_value FROM vemo_server_secrets", {});
  if (!rows) return db_fail(rows.error());
  const std::int64_t now = unix_millis_now();
  ResealOutcome out;
  for (const auto& row : *rows) {
    if (row.size() < 3) continue;
    const auto* server_id = row[0].as_text();
    const auto* key = row[1].as_text();
    const auto* blob = row[2].as_blob();
    if (!server_id || !key || !blob) continue;
    // GCM authenticates the data, so a wrong key fails instead of yielding garbage; that is how
    // the key a blob was sealed under is told. With one blob under the old key, one under the new
    // and one under neither, resealed ends at 1 and unreadable holds one entry.
    auto plain = crypto::aes256gcm_decrypt(old_dek, *blob);
    if (!plain) {
      if (!crypto::aes256gcm_decrypt(new_dek, *blob)) {
        out.unreadable.push_back(SecretRef{*server_id, *key});
      }
      continue;  // already under the new key, or under none: left as it is
    }
    auto sealed = crypto::aes256gcm_encrypt(new_dek, plain->span());
    // Unlike an unreadable blob, a failed seal or update ends the whole run. Rows handled earlier
    // have already been rewritten under the new key, so the caller has to roll its transaction
    // back on an error.
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto r = db.run(
            "UPDATE vemo_server_secrets SET encrypted_value = ?, updated_at = ? "
            "WHERE server_id = ? AND key = ?",
            Params{SqlValue(std::move(*sealed)), SqlValue(now), text(*server_id), text(*key)});
        !r) {
      return db_fail(r.error());
    }
    ++out.resealed;
  }
  return out;
}

}  // namespace vemo_client::store
