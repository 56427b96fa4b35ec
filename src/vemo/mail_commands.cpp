/*
 * Loads mail keys into the application state and opens encrypted fields with them. Untyped JSON is
 * first parsed into grants or items, and one bad entry refuses the whole list. Loading unwraps
 * grants, fresh or stored, with the device's private key and replaces the key map as a whole.
 * Decryption then reads that map under the mutex that guards the replacement, so keys must be
 * loaded before it can answer.
 */
#include "src/vemo/mail_commands.hpp"

#include <limits>
#include <mutex>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/server_identity.hpp"

namespace vemo::mail_commands {
namespace {

using nlohmann::json;

// Returns the bare unexpected value, which converts to the result type of whichever parser calls
// it.
std::unexpected<AppError> bad_argument(std::string_view what) {
  return app_fail(AppError::invalid_input(std::string(what)));
}

// A JSON number that is a whole number in 0..2^32-1.
std::optional<std::uint32_t> as_u32(const json& v) {
  // Parsed JSON normally holds non-negative numbers as unsigned; the signed branch takes numbers
  // built in code. 4294967295 passes and 4294967296 does not, nor does 1.0, which is a
  // floating-point value.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return std::nullopt;
}

// Unwraps every grant with the device key; a later grant of a version replaces the earlier
// key. The first failure ends it and nothing is kept.
AppResult<MailKeyMap> open_grants(const SecretBytes& device_key,
                                  const std::vector<VersionGrant>& grants) {
  MailKeyMap keys;
  for (const auto& grant : grants) {
    auto key = mail_crypto::unwrap_key(grant.wrapped_key, device_key.span());
    if (!key) return app_fail(std::move(key.error()));
    keys.insert_or_assign(grant.version, std::move(*key));
  }
  return keys;
}

// Puts the keys in place before telling the listener, so the listener finds the new ones. The
// answer counts distinct versions: grants for 1, 2 and 1 give 2.
json install(AppState& state, MailKeyMap keys) {
  // Must be read before the move, after which the map's size is no longer reliable.
  const std::size_t count = keys.size();
  set_mail_keys(state, std::move(keys));
  // Called without any of the state's locks: the job takes the keys itself.
  if (state.keys_changed) state.keys_changed(state);
  return json(count);
}

}  // namespace

AppResult<std::vector<VersionGrant>> parse_grants(const json& grants) {
  if (!grants.is_array()) return bad_argument("grants must be an array");
  std::vector<VersionGrant> out;
  out.reserve(grants.size());
  for (const auto& g : grants) {
    if (!g.is_object()) return bad_argument("a grant must be an object");
    auto version = g.find("version");
    auto wrapped = g.find("wrapped_key");
    // The missing member is tested first, as the end iterator must not be dereferenced. This check
    // is also what lets the value be unwrapped without a test when the grant is added.
    if (version == g.end() || !as_u32(*version)) {
      return bad_argument("grant version must be an unsigned 32-bit number");
    }
    if (wrapped == g.end() || !wrapped->is_string()) {
      return bad_argument("grant wrapped_key must be a string");
    }
    out.push_back({*as_u32(*version), wrapped->get<std::string>()});
  }
  return out;
}

AppResult<std::vector<DecryptItem>> parse_decrypt_items(const json& items) {
  if (!items.is_array()) return bad_argument("items must be an array");
  std::vector<DecryptItem> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    if (!it.is_object()) return bad_argument("an item must be an object");
    DecryptItem item;
    auto row_id = it.find("row_id");
    if (row_id == it.end() || !row_id->is_string()) {
      return bad_argument("item row_id must be a string");
    }
    item.row_id = row_id->get<std::string>();
    auto fields = it.find("fields");
    if (fields == it.end() || !fields->is_object()) {
      return bad_argument("item fields must be an object");
    }
    // A null value is kept as a named field without text, so it reappears as null in the answer.
    // Any other non-string, such as a number, refuses the whole list.
    for (const auto& [name, value] : fields->items()) {
      if (value.is_string()) {
        item.fields.emplace_back(name, value.get<std::string>());
      } else if (value.is_null()) {
        item.fields.emplace_back(name, std::nullopt);
      } else {
        return bad_argument("item field values must be strings or null");
      }
    }
    // Null counts as absent for both optional members; a value of the wrong type is still an
    // error.
    if (auto ck = it.find("ck"); ck != it.end() && !ck->is_null()) {
      if (!ck->is_string()) return bad_argument("item ck must be a string");
      item.ck = ck->get<std::string>();
    }
    if (auto v = it.find("key_version"); v != it.end() && !v->is_null()) {
      auto version = as_u32(*v);
      if (!version) return bad_argument("item key_version must be an unsigned 32-bit number");
      item.key_version = *version;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Gives the device id together with its key, since the stored grants are filed under that id. Both
// are moved out of the identity, so no extra copy of the key is made.
AppResult<std::pair<std::string, SecretBytes>> device_private_key(AppState& state) {
  auto identity = commands::device_identity(state);
  if (!identity) return app_fail(std::move(identity.error()));
  if (identity->device_private_key.size() != 32) {
    return app_fail(AppError::crypto("device private key must be 32 bytes"));
  }
  return std::pair<std::string, SecretBytes>(std::move(identity->device_id),
                                             std::move(identity->device_private_key));
}

void set_mail_keys(AppState& state, MailKeyMap keys) {
  // Declared outside the block so that it outlives the lock guard; the old keys are then destroyed
  // after the mutex is released. Callers must not hold mail_keys_mu, as it is taken here.
  MailKeyMap old;
  {
    std::lock_guard lock(state.mail_keys_mu);
    old = std::exchange(state.mail_keys, std::move(keys));
  }
  // `old` is zeroed key by key as it goes, outside the lock.
}

AppResult<json> mail_load_keys(AppState& state, const std::vector<VersionGrant>& grants) {
  auto device = device_private_key(state);
  if (!device) return app_fail(std::move(device.error()));
  auto keys = open_grants(device->second, grants);
  if (!keys) return app_fail(std::move(keys.error()));
  // Reached only when every grant has opened, so a list that fails leaves both the stored grants
  // and the loaded keys as they were.
  mail_grants::store(*state.db, device->first, grants);
  return install(state, std::move(*keys));
}

// Follows the same path as mail_load_keys, with the grants read from the store and not written
// back. If none are kept, an empty map is installed and the answer is 0, so keys loaded earlier
// are dropped.
AppResult<json> mail_load_stored_keys(AppState& state) {
  auto device = device_private_key(state);
  if (!device) return app_fail(std::move(device.error()));
  auto kept = mail_grants::stored(*state.db, device->first);
  if (!kept) return app_fail(std::move(kept.error()));
  auto keys = open_grants(device->second, *kept);
  if (!keys) return app_fail(std::move(keys.error()));
  return install(state, std::move(*keys));
}

AppResult<json> mail_forget_stored_keys(AppState& state) {
  // Memory is cleared first, so the keys are gone even if a later step fails. This bypasses
  // install, so keys_changed is not called.
  set_mail_keys(state, {});
  std::string device_id;
  // A failure to get the identity is not returned; the stored grants are still replaced with an
  // empty list.
  if (auto device = device_private_key(state)) device_id = std::move(device->first);
  if (auto r = mail_grants::replace(*state.db, device_id, {}); !r) {
    return app_fail(std::move(r.error()));
  }
  return json(nullptr);
}

AppResult<json> mail_decrypt(AppState& state, const std::vector<DecryptItem>& items) {
  // Held for the whole batch, so set_mail_keys cannot change the map between two items.
  std::lock_guard lock(state.mail_keys_mu);
  // Without keys the whole call fails as locked, even for an empty list; that differs from the
  // null given for a single item that does not open.
  if (state.mail_keys.empty()) return app_fail(AppError::locked());
  Opener opener(state.mail_keys);
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(items.size());
  for (const auto& item : items) {
    FieldList fields;
    bool opened;
    // The wrapped key is used only when both members are set; otherwise open_fields gets the item
    // and its ck is not passed on. The first path starts from a copy of the fields because `items`
    // is const.
    if (item.ck && item.key_version) {
      fields = item.fields;
      opened = opener.open_with_wrapped_key(*item.ck, item.key_version, item.row_id, fields);
    } else {
      opened = opener.open_fields(item.row_id, item.fields, fields);
    }
    if (!opened) {
      // The null keeps the positions aligned: if the second of three items fails, the answer is
      // [entry, null, entry].
      out.push_back(nullptr);
      continue;
    }
    // The names and opened texts move into the answer.
    json entry = json::object();
    auto& members = entry.get_ref<json::object_t&>();
    for (auto& [name, value] : fields) {
      // If a name occurs twice, the later value wins. A field without text becomes null inside its
      // entry, unlike a failed item, which is null as a whole.
      members.insert_or_assign(std::move(name), value ? json(std::move(*value)) : json(nullptr));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vemo::mail_commands
