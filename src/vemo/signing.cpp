/*
 * Signs requests with an HMAC key derived from the device's private key and the server's public
 * key, and caches that key. sign_request checks the fields, then tries the slot; if it is empty,
 * it derives a key, stores it and signs through the slot again. The slot guards its key with a
 * mutex and counts clears in a generation number, so that a key whose derivation began before a
 * clear is not stored after it.
 */
#include "src/vemo/signing.hpp"

#include <sodium.h>
#include <unicode/ustring.h>

#include <array>
#include <chrono>
#include <vector>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo {
namespace signing {
namespace {

namespace cc = vemo_client::crypto;
using vemo_client::SecretBytes;

constexpr std::string_view kVersionLine = "v2";

std::unexpected<AppError> crypto_error(std::string text) {
  return app_fail(AppError::crypto(std::move(text)));
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void ascii_upper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Full Unicode upper-casing ("get" gives "GET", "ß" gives "SS"). Text that is not UTF-8
// (never the case for a JSON string) keeps its bytes, ASCII letters upper-cased.
std::string upper_method(std::string_view method) {
  std::string out(method);
  if (is_ascii(method)) {
    ascii_upper(out);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_length = 0;
  // This call only measures the UTF-16 length, so a buffer overflow is the expected outcome;
  // another failure means the text cannot be converted.
  u_strFromUTF8(nullptr, 0, &wide_length, method.data(), static_cast<std::int32_t>(method.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    ascii_upper(out);
    return out;
  }
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_length) + 1);
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, method.data(),
                static_cast<std::int32_t>(method.size()), &status);
  // Upper-casing grows a string at most threefold.
  std::vector<UChar> upper(static_cast<std::size_t>(wide_length) * 3 + 1);
  // After a failed conversion the length is set to 0 and the failed status carries on to the
  // fallback below.
  const std::int32_t upper_length =
      U_SUCCESS(status) ? u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()),
                                       wide.data(), wide_length, "", &status)
                        : 0;
  std::int32_t utf8_length = 0;
  if (U_SUCCESS(status)) {
    // Measured first in the same way. The buffer is then filled to its exact size without a
    // terminator, which ICU reports as a warning, not a failure.
    u_strToUTF8(nullptr, 0, &utf8_length, upper.data(), upper_length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.assign(static_cast<std::size_t>(utf8_length), '\0');
      u_strToUTF8(out.data(), utf8_length, &utf8_length, upper.data(), upper_length, &status);
    }
  }
  // out may already have been overwritten, so the fallback starts again from the original bytes.
  if (U_FAILURE(status)) {
    out.assign(method);
    ascii_upper(out);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  // In UTF-8 these code points are single bytes, and no byte of a longer sequence is below
  // 0x80, so a byte test is a code-point test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The X25519 shared secret is not used as the key itself: HKDF with an empty salt and the
// request-signing label turns it into one, which keeps it apart from keys derived under other
// labels. Both key lengths are checked before the exchange.
AppResult<SecretBytes> derive_key(ByteView device_private_key,
                                  std::string_view server_public_key_b64) {
  if (device_private_key.size() != cc::kKeySize) {
    return crypto_error("device private key must be 32 bytes");
  }
  auto server_public = cc::b64_decode(server_public_key_b64);
  if (!server_public) return crypto_error("invalid server public key encoding");
  if (server_public->size() != cc::kKeySize) {
    return crypto_error("server public key must be 32 bytes");
  }
  auto shared = cc::ecdh::x25519(device_private_key, *server_public);
  if (!shared) return app_fail(AppError::from_client(shared.error()));
  auto key = cc::hkdf_sha256(shared->span(), {}, cc::as_bytes(vemo_client::labels::kRequestSigning),
                             cc::kKeySize);
  if (!key) return crypto_error("hkdf expand failed");
  return std::move(*key);
}

// canonical_request separates its fields by newlines, so a newline inside a field would make
// different requests look alike: path "/a\nb" with query "c" and path "/a" with query "b\nc" would
// both give "/a\nb\nc". The error names the first offending field.
AppResult<void> check_request(const Request& request) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> fields = {{
      {"method", request.method},
      {"path", request.path},
      {"query", request.query},
      {"body_sha256", request.body_sha256},
  }};
  for (const auto& [name, value] : fields) {
    if (has_control_character(value)) {
      return app_fail(AppError::invalid_input(std::string(name) + " holds a control character"));
    }
  }
  return {};
}

// Expects fields that have passed check_request. Only the method is normalised; path, query and
// body hash go in byte for byte. The seven parts are joined by six newlines with none at the end,
// and a change to this layout changes every signature.
std::string canonical_request(std::string_view timestamp, std::string_view nonce,
                              const Request& request) {
  const std::string method = upper_method(request.method);
  std::string out;
  out.reserve(kVersionLine.size() + timestamp.size() + nonce.size() + method.size() +
              request.path.size() + request.query.size() + request.body_sha256.size() + 6);
  out.append(kVersionLine).append("\n");
  out.append(timestamp).append("\n");
  out.append(nonce).append("\n");
  out.append(method).append("\n");
  out.append(request.path).append("\n");
  out.append(request.query).append("\n");
  out.append(request.body_sha256);
  return out;
}

std::string authorization_header_at(ByteView key, std::string_view device_id,
                                    const Request& request, std::int64_t unix_seconds) {
  // Must precede randombytes_buf, since libsodium is to be initialised before its generator is
  // used.
  vemo_client::ensure_sodium();
  // Times before the epoch are written as 0, so the timestamp never carries a minus sign.
  const std::string timestamp = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  std::array<std::uint8_t, kNonceSize> nonce_bytes;
  randombytes_buf(nonce_bytes.data(), nonce_bytes.size());
  // A fresh random nonce makes two headers for the same request differ even within one second.
  // Timestamp and nonce are both signed and sent, because whoever checks the signature needs them
  // to rebuild the signed text.
  const std::string nonce = cc::b64url_encode_unpadded(nonce_bytes);
  const std::string canonical = canonical_request(timestamp, nonce, request);
  auto mac = cc::hmac_sha256(key, cc::as_bytes(canonical));
  std::string header;
  // A 32-byte MAC takes 43 characters in unpadded base64 (256 bits at 6 per character, rounded
  // up); the 1 is the space and the 3 are the colons.
  header.reserve(kHeaderScheme.size() + 1 + device_id.size() + timestamp.size() + nonce.size() +
                 43 + 3);
  header.append(kHeaderScheme).append(" ").append(device_id);
  header.append(":").append(timestamp).append(":").append(nonce).append(":");
  header.append(cc::b64url_encode_unpadded(mac));
  return header;
}

std::string authorization_header(ByteView key, std::string_view device_id, const Request& request) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return authorization_header_at(key, device_id, request,
                                 std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace signing

// Signs while holding the lock, so the key cannot be replaced or wiped during use. Without a key
// it returns nothing, which sign_request takes as the signal to derive one.
std::optional<std::string> SigningKeySlot::sign(const signing::Request& request) const {
  std::lock_guard lock(mutex_);
  if (!key_) return std::nullopt;
  return signing::authorization_header(key_->key.span(), key_->device_id, request);
}

bool SigningKeySlot::holds_key() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

// Leaves the generation unchanged, so a derivation already under way can still replace this key
// through store_if_generation.
void SigningKeySlot::store(SigningKey key) {
  std::optional<SigningKey> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(key_);
    key_.emplace(std::move(key));
  }
  // `old` is wiped here, outside the lock.
}

void SigningKeySlot::clear() {
  // Declared before the lock because locals are destroyed in reverse order.
  std::optional<SigningKey> old;  // wiped after the lock is released
  std::lock_guard lock(mutex_);
  old.swap(key_);
  // Advances even when the slot is already empty, since a derivation may be running at that moment
  // and its key must be refused.
  ++generation_;
}

std::uint64_t SigningKeySlot::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The comparison and the store happen under one lock, so a clear cannot fall between them. If the
// caller read generation 4 and a clear made it 5, the result is false, the slot stays as it is and
// the passed key is dropped.
bool SigningKeySlot::store_if_generation(SigningKey key, std::uint64_t generation) {
  std::optional<SigningKey> old;  // wiped after the lock is released
  std::lock_guard lock(mutex_);
  if (generation_ != generation) return false;
  old.swap(key_);
  key_.emplace(std::move(key));
  return true;
}

AppResult<std::string> sign_request(SigningKeyCache& slot,
                                    const std::function<AppResult<SigningIdentity>()>& identity,
                                    const signing::Request& request) {
  // Runs before the cache lookup, so a bad field gives the same error whether or not a key is
  // cached.
  if (auto checked = signing::check_request(request); !checked) {
    return app_fail(checked.error());
  }
  if (auto header = slot.sign(request)) return std::move(*header);
  // No cached key: derive it outside the slot's lock. Two first calls at once may both
  // derive; they store equal keys. A lock meanwhile wins: the key is dropped, not cached.
  const std::uint64_t generation = slot.generation();
  {
    auto id = identity();
    if (!id) return app_fail(std::move(id.error()));
    auto key = signing::derive_key(id->device_private_key.span(), id->server_public_key_b64);
    if (!key) return app_fail(std::move(key.error()));
    if (!slot.store_if_generation(SigningKey{std::move(id->device_id), std::move(*key)},
                                  generation)) {
      return app_fail(AppError::locked());
    }
  }
  // A clear can still run between the store above and this call, leaving the slot empty again, and
  // that too is reported as locked.
  if (auto header = slot.sign(request)) return std::move(*header);
  return app_fail(AppError::locked());
}

}  // namespace vemo
