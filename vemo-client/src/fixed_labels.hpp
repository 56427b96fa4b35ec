// Fixed byte strings that are baked into stored files and into exchanges with servers and
// with the owner's other devices. Each one can NEVER change: a different value would make
// every existing vault unopenable and every device or server using the old value unable to
// talk to this one. They live here, once, so that nothing spells them out a second time.
#pragma once

#include <string_view>

namespace vemo_client::labels {

// HKDF-SHA256 info for keys agreed with X25519 and used with XChaCha20-Poly1305, in the
// static exchanges with a server or device and in the one-time box (wrapped mail keys).
inline constexpr std::string_view kEcdhScheme = "vemo-ecdh-x25519-xchacha20poly1305";
static_assert(kEcdhScheme.size() == 34);

// Marker sealed under the data key in "canary.enc"; it proves an opened data key belongs
// to this vault. Never written in the clear.
inline constexpr std::string_view kVaultCanary = "VEMO_DEK_CANARY_V1";
static_assert(kVaultCanary.size() == 18);

// Marker sealed under the data key at owner registration and handed to the server.
inline constexpr std::string_view kRegistrationCanary = "vemo-registration";
static_assert(kRegistrationCanary.size() == 17);

// HKDF-SHA256 info that turns a recovery phrase's entropy into the recovery key. NEVER
// change: every client of the account derives with it, so phrases made under another value
// would no longer open the account's recovery grants.
inline constexpr std::string_view kMailRecovery = "vemo-mail-recovery-key-v1";
static_assert(kMailRecovery.size() == 25);

// HKDF-SHA256 info that turns the device/server X25519 secret into the request-signing key.
// NEVER change: the server derives with the same text, and every request signed under
// another value would be refused.
inline constexpr std::string_view kRequestSigning = "vemo-request-sign-v2";
static_assert(kRequestSigning.size() == 20);

// HKDF-SHA256 info that turns the data key into the search-index key. Every token in the
// local search index is keyed by it: a different value makes every stored token stale and
// forces a full rebuild of the index on every device, so it must not change either.
inline constexpr std::string_view kSearchIndexKey = "vemo-search-index-key-v1";
static_assert(kSearchIndexKey.size() == 24);

}  // namespace vemo_client::labels
