// Making the account's mail key pair with its recovery phrase, and getting the mail keys
// back from the phrase on a device that holds no grant for them. Both answer what the
// interface sends to the server; neither stores or installs anything.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"

namespace vemo::mail_commands {

// One mail private key of a key version, wrapped for some X25519 public key.
struct VersionGrant {
  std::uint32_t version = 0;
  std::string wrapped_key;
};

// The recipient id of the grant made for the recovery key.
inline constexpr std::string_view kRecoveryRecipient = "recovery";

// A new mail key pair and a new 24-word recovery phrase, for this device (its id and 32-byte
// X25519 private key):
//   {"public_key", "recovery_public_key", "grants": [{"recipient_id", "wrapped_key"} for this
//    device, then for "recovery"], "recovery_phrase"}
// Crypto "device private key must be 32 bytes", or the errors of wrapping.
[[nodiscard]] AppResult<nlohmann::ordered_json> mail_prepare_setup(
    std::string_view device_id, std::span<const std::uint8_t> device_private_key);

// The recovery grants opened with the phrase's recovery key and wrapped again for this
// device: [{"version", "wrapped_key"}] in the grants' order. The phrase refusals of
// recovery_private_key; InvalidInput "That recovery phrase doesn't match this account." for a
// grant that does not open with it, whatever the cause.
[[nodiscard]] AppResult<nlohmann::ordered_json> mail_recover(
    std::span<const std::uint8_t> device_private_key, std::string_view phrase,
    std::span<const VersionGrant> recovery_grants);

}  // namespace vemo::mail_commands
