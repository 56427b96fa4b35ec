// Request signing for the interface's calls to the mail server. The device and the server
// each run X25519 between their own private key and the other's public key and derive the
// same 32-byte HMAC key from it, so the key itself never travels. Each signed request gets
// the header
//   HMAC-SHA256-V2 {device_id}:{timestamp}:{nonce}:{signature}
// over the canonical request (seven lines joined by "\n", none after the last):
//   "v2", timestamp (Unix seconds), nonce (16 random bytes, URL-safe base64, no padding),
//   METHOD (full Unicode upper case), path, query, body hash
// and the signature is HMAC-SHA256 of those bytes, URL-safe base64 without padding.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo {

// The cached request-signing credentials: the device id the server knows this device by and
// the derived 32-byte key (wiped when dropped).
struct SigningKey {
  std::string device_id;
  vemo_client::SecretBytes key;
};

namespace signing {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kHeaderScheme = "HMAC-SHA256-V2";
inline constexpr std::size_t kNonceSize = 16;

// What the interface is about to send, as it hands it over (in signature order).
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::string_view body_sha256;
};

// The signing key from this device's X25519 private key and the server's public key (standard
// base64, canonical padding). Crypto errors: "device private key must be 32 bytes", "invalid
// server public key encoding", "server public key must be 32 bytes", "x25519 low-order public
// key" (such a key makes the shared secret, and so the HMAC key, public), "hkdf expand failed".
[[nodiscard]] AppResult<vemo_client::SecretBytes> derive_key(
    ByteView device_private_key, std::string_view server_public_key_b64);

// Refuses a request the canonical form cannot tell apart from another: a method, path, query
// or body hash holding a control character (U+0000 to U+001F or U+007F) — with a line feed
// in the path, "/a\n" + "b" would sign the same lines as "/a" + "\nb". InvalidInput
// "{field} holds a control character".
[[nodiscard]] AppResult<void> check_request(const Request& request);

// The seven canonical lines for the given time stamp and nonce texts.
std::string canonical_request(std::string_view timestamp, std::string_view nonce,
                              const Request& request);

// The header value for `request`, signed at `unix_seconds` (negative counts as 0) with a
// fresh nonce. Cannot fail; callers check the request first (check_request).
std::string authorization_header_at(ByteView key, std::string_view device_id,
                                    const Request& request, std::int64_t unix_seconds);
// The same at the current time of the system clock.
std::string authorization_header(ByteView key, std::string_view device_id, const Request& request);

}  // namespace signing

// Where the signing key is cached, as the signing flow uses it.
class SigningKeyCache {
 public:
  virtual ~SigningKeyCache() = default;
  // The header value signed with the cached key, or nothing when none is cached.
  virtual std::optional<std::string> sign(const signing::Request& request) const = 0;
  // Taken before the identity is read; see store_if_generation.
  virtual std::uint64_t generation() const = 0;
  // Caches a key derived from what was read while generation() was `generation`, unless the
  // cache was cleared since: a lock that lands while the key is being derived must not be
  // followed by a key cached in a locked vault. Answers whether it was stored.
  virtual bool store_if_generation(SigningKey key, std::uint64_t generation) = 0;
};

// A self-contained cache: filled by the first signed request after an unlock, emptied by
// lock, registration and data-key swap. Its mutex is held only to check, replace or clear the
// key, or to compute one header.
class SigningKeySlot final : public SigningKeyCache {
 public:
  std::optional<std::string> sign(const signing::Request& request) const override;
  std::uint64_t generation() const override;
  bool store_if_generation(SigningKey key, std::uint64_t generation) override;

  bool holds_key() const;
  // Replaces the cached key (an older one is wiped).
  void store(SigningKey key);
  // Forgets the key (wiped). Every clear starts a new generation.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<SigningKey> key_;  // guarded by mutex_
  std::uint64_t generation_ = 0;   // guarded by mutex_
};

// What deriving the signing key needs of the current server's registration.
struct SigningIdentity {
  std::string device_id;
  std::string server_public_key_b64;
  vemo_client::SecretBytes device_private_key;
};

// The body of the "vemo_sign_request" command over its parts: refuses a request with a
// control character first (InvalidInput, nothing read); signs with the cached key when there
// is one; otherwise asks `identity` (the current server's device identity: Locked,
// NotRegistered, ... as it answers), derives and caches the key, and signs. The slot emptied
// meanwhile (the vault was locked) gives Locked. A failure leaves the slot as it was.
[[nodiscard]] AppResult<std::string> sign_request(
    SigningKeyCache& slot, const std::function<AppResult<SigningIdentity>()>& identity,
    const signing::Request& request);

}  // namespace vemo
