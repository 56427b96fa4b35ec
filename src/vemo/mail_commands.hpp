// Loading the account's mail keys into memory and opening sealed values for the interface.
// The keys arrive as grants (each mail key wrapped for this device's X25519 key), are kept
// for later launches and live in the state's mail key map until lock or forget.
//
// The bodies are synchronous and answer their value as JSON or an AppError. They take the
// mail key mutex only for a replacement (the loads) or for a whole batch (mail_decrypt), never
// inside a store transaction.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"
#include "src/vemo/mail_grants.hpp"
#include "src/vemo/opener.hpp"

namespace vemo::mail_commands {

using mail_grants::VersionGrant;

// One row of values to open: its id (associated data of every value), optionally its own
// wrapped row key and the key version that key is wrapped for, and its fields by name.
struct DecryptItem {
  std::string row_id;
  std::optional<std::string> ck;
  std::optional<std::uint32_t> key_version;
  FieldList fields;
};

// The command arguments from their JSON form: arrays of {version, wrapped_key} and of
// {row_id, fields, ck?, key_version?} (other members ignored; an optional member may be
// null). Anything else is InvalidInput naming the offending member.
[[nodiscard]] AppResult<std::vector<VersionGrant>> parse_grants(const nlohmann::json& grants);
[[nodiscard]] AppResult<std::vector<DecryptItem>> parse_decrypt_items(const nlohmann::json& items);

// This device's id and private key on the current server (see commands::device_identity),
// the key checked to be 32 bytes ("device private key must be 32 bytes").
[[nodiscard]] AppResult<std::pair<std::string, SecretBytes>> device_private_key(AppState& state);

// Replaces the mail key map as a whole (the old keys are zeroed).
void set_mail_keys(AppState& state, MailKeyMap keys);

// Opens the grants with the device key, keeps them for this device, installs the keys and
// starts the key-change job. Answers the number of keys now loaded. A grant that does not
// open fails the whole load and changes nothing.
[[nodiscard]] AppResult<nlohmann::json> mail_load_keys(AppState& state,
                                                       const std::vector<VersionGrant>& grants);
// The same from the grants kept for this device; answers the number of keys now loaded (0
// when none are kept). Writes nothing.
[[nodiscard]] AppResult<nlohmann::json> mail_load_stored_keys(AppState& state);
// Empties the key map and deletes every kept grant, whatever device it was kept for.
// Answers null.
[[nodiscard]] AppResult<nlohmann::json> mail_forget_stored_keys(AppState& state);
// Opens each item's values: with its own row key when it carries both `ck` and
// `key_version`, otherwise each sealed value with the key of its own version (plain values
// pass unchanged). Answers one entry per item: the object of opened texts, or null when any
// value failed. Locked when no mail key is loaded.
[[nodiscard]] AppResult<nlohmann::json> mail_decrypt(AppState& state,
                                                     const std::vector<DecryptItem>& items);

}  // namespace vemo::mail_commands
