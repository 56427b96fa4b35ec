// What the store knows of a message's sender: the live sender profiles, the contacts that
// stand for the sender (by address, by the message's own "from" participant, or by an
// address that differs only in form), every accepted and rejected contact, how many other
// messages the relevant contacts sent, and the message's sender authentication. Reads only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/address_key.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::sender_history {

// The reply {"contacts", "profiles", "senderAuth", "sent"}, or none while the contact
// table is not tracked yet. Several separate reads, no transaction.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> sender_history(
    vemo_sync_core::SyncDb& db, const MailKeys& keys, const std::string& message_id,
    const std::string& from, const std::optional<std::string>& profile_id);

// A column value as JSON: text a string, a number a number (a non-finite real null), NULL
// and blobs null.
[[nodiscard]] nlohmann::json value_json(const vemo_sync_core::SqlValue& v);

}  // namespace vemo::local_mail::sender_history
