/*
 * Seals attachments under a file key of their own and opens them again with the mail keys.
 * plan_seal makes the file key, wraps it into the ack and encrypts the name; seal_chunks then
 * writes the content into memory its caller hands out, a ready buffer or a growing one. The way
 * back starts at the stored row: wrapped_key reads ack and version, and unwrap_ack recovers the
 * file key. With it open_attachment decrypts the content, while attachment_keys returns the keys
 * themselves. The plan comes before the content, since it carries both key and id.
 */
#include "src/vemo/local_mail/attachments.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace vemo::local_mail::attachments {
namespace {

namespace cc = vemo_client::crypto;
namespace xchacha = vemo_client::crypto::xchacha;
using vemo_sync_core::SqlValue;

constexpr std::uint8_t kFileVersion = 0x02;
// Random bytes at the front of the nonce. The chunk index fills the 8 bytes after them and isn't
// stored; the header holds just this prefix.
constexpr std::size_t kPrefixSize = 16;
constexpr std::size_t kTag = cc::kTagSize;

std::unexpected<AppError> crypto_error(std::string text) {
  return app_fail(AppError::crypto(std::move(text)));
}

ByteView text_bytes(std::string_view s) { return cc::as_bytes(s); }

// A decimal number written plainly: an optional sign, digits with an optional fraction, an
// optional exponent. Words such as "inf" or "nan" are not key versions.
std::optional<double> decimal_text(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  for (char c : body) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
        c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  // std::from_chars takes a leading minus but no plus, so the plus is dropped first and "+3" reads
  // as 3.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: still a whole number past either end once clamped,
    // or a fraction too small to matter (which the fraction check refuses).
    return std::nullopt;
  }
  // The character check above lets through text such as "1.2.3" or "1-2". from_chars stops early
  // on these, and comparing the end refuses them.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The stored key version: whole numbers only, clamped into the unsigned 32-bit range.
std::optional<std::uint32_t> stored_version(const SqlValue& v) {
  double number = 0;
  if (const auto* i = v.as_integer()) {
    if (*i < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*i, 0xFFFFFFFF));
  } else if (const auto* r = v.as_real()) {
    number = *r;
  } else if (const auto* t = v.as_text()) {
    auto parsed = decimal_text(*t);
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  // NaN and fractions are refused, so 3.0 goes on and 3.5 doesn't. An infinite value passes and is
  // clamped below.
  if (std::isnan(number) || (std::isfinite(number) && number != std::trunc(number))) {
    return std::nullopt;
  }
  // Clamping has to come before the cast, because converting a double outside the target's range
  // is undefined behaviour.
  if (number <= 0) return 0;
  if (number >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(number);
}

// Writes the index big-endian into nonce bytes 16 to 23, so index 258 ends in 0x01, 0x02. This
// gives the chunks of one file different nonces under the same key and prefix.
void set_chunk_index(std::uint8_t* nonce, std::uint64_t index) {
  for (int i = 7; i >= 0; --i) {
    nonce[kPrefixSize + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index);
    index >>= 8;
  }
}

constexpr std::string_view kOpenSql =
    "SELECT attachment_ack, attachment_key_version FROM attachment WHERE attachment_id = ?";

// The join ties the attachment to the message, so an attachment that exists but isn't linked to
// that message yields no row. The parameters are the attachment id, then the message id.
constexpr std::string_view kKeySql =
    "SELECT a.attachment_ack, a.attachment_key_version FROM attachment a\n"
    "       JOIN message_attachment ma ON ma.message_attachment_attachment_id = a.attachment_id\n"
    "       WHERE a.attachment_id = ? AND ma.message_attachment_message_id = ?";

}  // namespace

nlohmann::ordered_json to_json(const SealedAttachment& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["ack"] = s.ack;
  out["keyVersion"] = s.key_version;
  out["filename"] = s.filename;
  out["bytes"] = s.bytes;
  return out;
}

// Adds up the header, the plaintext and one tag per chunk. The division rounds up, so a file one
// byte over the chunk size takes two chunks. An empty file still gets one chunk, which holds only
// its tag.
std::size_t sealed_size(std::size_t n) {
  const std::size_t chunks = std::max<std::size_t>(
      1, (n + mail_crypto::kFileChunkPlainSize - 1) / mail_crypto::kFileChunkPlainSize);
  return mail_crypto::kFileHeaderSize + n + kTag * chunks;
}

// Having no mail keys is not an error here but an empty optional, which seal_attachment_as passes
// on. `plain_size` goes unchanged into the fields, so it must be the size of the plaintext later
// sealed with this plan.
AppResult<std::optional<SealPlan>> plan_seal(const MailKeys& keys, std::string_view id,
                                             std::size_t plain_size, std::string_view name) {
  if (keys.empty()) return std::optional<SealPlan>();
  const auto& [version, private_key] = *keys.rbegin();  // the highest version
  // The key map holds private keys, and wrapping needs the public half, so that is derived here.
  auto public_key = cc::ecdh::public_key_from_private(private_key.span());
  if (!public_key) return app_fail(AppError::from_client(public_key.error()));
  SealPlan plan{{}, mail_crypto::random_key()};
  auto ack = mail_crypto::wrap_key(plan.file_key.span(), *public_key);
  if (!ack) return app_fail(std::move(ack.error()));
  // The name is encrypted under the file key, not the mail key, so unwrapping the ack opens name
  // and content alike.
  auto filename = mail_crypto::encrypt_field(plan.file_key.span(), name, id, kFilenameLabel);
  if (!filename) return app_fail(std::move(filename.error()));
  plan.fields = SealedAttachment{std::string(id), std::move(*ack), version, std::move(*filename),
                                 static_cast<std::uint64_t>(plain_size)};
  return std::optional<SealPlan>(std::move(plan));
}

namespace {

// Seals `plain` chunk by chunk in the file format: `place(size)` answers where the next `size`
// bytes of the sealed content go (the header first, then each chunk), so the caller decides
// whether they land in a buffer made beforehand or in one that grows as it is filled. Each
// piece is sealed straight from the plaintext into its place, one pass over either.
template <class Place>
bool seal_chunks(const SealPlan& plan, ByteView plain, Place place) {
  auto cipher = xchacha::ChunkCipher::create(plan.file_key.span());
  if (!cipher) return false;
  const std::size_t n = plain.size();
  // Takes the count back out of sealed_size instead of computing it anew, so the size and the loop
  // can't disagree, also for the single chunk of an empty file.
  const std::size_t chunks = (sealed_size(n) - mail_crypto::kFileHeaderSize - n) / kTag;
  std::uint8_t nonce[xchacha::kNonceSize];
  vemo_client::ensure_sodium();
  // The prefix is fresh on every call: sealing twice with one plan must not repeat a nonce under
  // the same file key.
  randombytes_buf(nonce, kPrefixSize);
  // What `place` returns is used only until the next call to it, which lets the caller's buffer
  // grow in between.
  std::uint8_t* header = place(mail_crypto::kFileHeaderSize);
  header[0] = kFileVersion;
  std::memcpy(header + 1, nonce, kPrefixSize);
  auto chunk_aad = mail_crypto::file_chunk_aad(text_bytes(plan.fields.id), false);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * mail_crypto::kFileChunkPlainSize;
    const std::size_t length = std::min(mail_crypto::kFileChunkPlainSize, n - begin);
    set_chunk_index(nonce, i);
    // The last byte of the associated data marks the final chunk. Three chunks get 0, 0 and 1, so
    // a reader that expects 1 at the end refuses a file cut off after the second.
    chunk_aad.back() = i + 1 == chunks ? 0x01 : 0x00;
    if (!cipher->seal(ByteView(nonce, sizeof nonce), chunk_aad, plain.subspan(begin, length),
                      place(length + kTag))) {
      return false;
    }
  }
  return true;
}

}  // namespace

AppResult<void> seal_content_into(const SealPlan& plan, ByteView plain,
                                  std::span<std::uint8_t> out) {
  // seal_chunks does no bounds check of its own. Requiring the exact size up front keeps its
  // writes inside `out`.
  if (out.size() != sealed_size(plain.size())) return crypto_error("file encryption failed");
  std::size_t filled = 0;
  const bool sealed = seal_chunks(plan, plain, [&](std::size_t size) {
    std::uint8_t* at = out.data() + filled;
    filled += size;
    return at;
  });
  if (!sealed) {
    // Wipes the whole buffer, including chunks sealed before the failure, so no partial content is
    // left to be taken for a file.
    sodium_memzero(out.data(), out.size());
    return crypto_error("file encryption failed");
  }
  return {};
}

// `plain` must not point into `out`, because reserving may move the buffer. Bytes already in `out`
// are kept, and a failure cuts it back to its former length.
AppResult<void> append_sealed_content(const SealPlan& plan, ByteView plain, Bytes& out) {
  const std::size_t start = out.size();
  // Reserved once at the final size, then grown a chunk at a time just before the cipher
  // writes there: only one chunk's worth is ever zeroed ahead of it, while it is in cache,
  // never the whole output in a pass of its own.
  out.reserve(start + sealed_size(plain.size()));
  const bool sealed = seal_chunks(plan, plain, [&](std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    return out.data() + at;
  });
  if (!sealed) {
    sodium_memzero(out.data() + start, out.size() - start);
    out.resize(start);
    return crypto_error("file encryption failed");
  }
  return {};
}

AppResult<std::optional<Sealed>> seal_attachment_as(const MailKeys& keys, std::string_view id,
                                                    ByteView plain, std::string_view name) {
  auto plan = plan_seal(keys, id, plain.size(), name);
  if (!plan) return app_fail(std::move(plan.error()));
  if (!*plan) return std::optional<Sealed>();
  Bytes content;
  if (auto sealed = append_sealed_content(**plan, plain, content); !sealed) {
    return app_fail(std::move(sealed.error()));
  }
  // The fields can be moved out only after sealing, which reads the id from them.
  return std::optional<Sealed>(Sealed{std::move((*plan)->fields), std::move(content)});
}

// Looks for exactly the version the ack was wrapped for. A newer mail key is no substitute, so
// older versions must stay in the map while attachments still refer to them.
AppResult<SecretBytes> unwrap_ack(const MailKeys& keys, std::string_view ack,
                                  std::uint32_t version) {
  auto it = keys.find(version);
  if (it == keys.end()) {
    return crypto_error("no mail key version " + std::to_string(version) + " on this device");
  }
  return mail_crypto::unwrap_key(ack, it->second.span());
}

// `sql` must select two columns, the ack and then its key version. A null or empty ack means the
// content is stored in the clear, and the version isn't looked at then. With an ack present, an
// unusable version is an error.
AppResult<WrappedKey> wrapped_key(vemo_sync_core::SyncDb& db, std::string_view sql,
                                  const vemo_sync_core::Params& params) {
  auto row = db.query_one_values(sql, params);
  if (!row) return app_fail(db_err(row.error()));
  if (!*row) return WrappedKey{};
  const auto& values = **row;
  const std::string* ack = values.size() == 2 ? values[0].as_text() : nullptr;
  if (ack == nullptr || ack->empty()) return WrappedKey{WrappedKey::Outcome::Clear, {}, 0};
  auto version = stored_version(values[1]);
  if (!version) return crypto_error("an encrypted attachment without a key version");
  return WrappedKey{WrappedKey::Outcome::Sealed, *ack, *version};
}

AppResult<Bytes> open_attachment(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                 std::string_view id, ByteView bytes, Encrypted encrypted) {
  auto present = table_exists(db, "attachment");
  if (!present) return app_fail(std::move(present.error()));
  // Without the table the default WrappedKey stands in, the same value a missing row gives, where
  // a query would fail.
  auto stored = *present ? wrapped_key(db, kOpenSql, {SqlValue(id)}) : AppResult<WrappedKey>{};
  if (!stored) return app_fail(std::move(stored.error()));
  const auto not_synced = [] {
    return app_fail(
        AppError::invalid_input("this attachment's change hasn't synced to this device yet"));
  };
  // The row is compared with what the caller says of the bytes. Yes against a row without an ack,
  // or No against one with an ack, means the two are out of step, so nothing is returned or
  // decrypted.
  switch (stored->outcome) {
    case WrappedKey::Outcome::NoRow:
      return app_fail(AppError::invalid_input("this attachment isn't on this device yet"));
    case WrappedKey::Outcome::Clear:
      if (encrypted == Encrypted::Yes) return not_synced();
      return Bytes(bytes.begin(), bytes.end());
    case WrappedKey::Outcome::Sealed:
      if (encrypted == Encrypted::No) return not_synced();
      break;
  }
  auto file_key = unwrap_ack(keys, stored->ack, stored->key_version);
  if (!file_key) return app_fail(std::move(file_key.error()));
  // The id went into the associated data when the chunks were sealed, so the bytes open only under
  // that same id.
  return mail_crypto::decrypt_file(file_key->span(), bytes, text_bytes(id));
}

nlohmann::ordered_json to_json(const AttachmentKeys& keys) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& k : keys.keys) {
    list.push_back({{"id", k.id}, {"key", std::string(k.key.view())}});
  }
  return {{"keys", std::move(list)}, {"missing", keys.missing}};
}

// Answers the ids in their given order, and a repeated id is answered again. Attachments stored in
// the clear appear in neither list, since they need no key; ids without a matching row go to
// `missing`. One ack that can't be unwrapped fails the whole call, and the keys gathered before it
// are not returned.
AppResult<AttachmentKeys> attachment_keys(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                          std::string_view message_id,
                                          const std::vector<std::string>& ids) {
  AttachmentKeys out;
  auto present = table_exists(db, "attachment");
  if (!present) return app_fail(std::move(present.error()));
  for (const auto& id : ids) {
    auto stored = *present ? wrapped_key(db, kKeySql, {SqlValue(id), SqlValue(message_id)})
                           : AppResult<WrappedKey>{};
    if (!stored) return app_fail(std::move(stored.error()));
    switch (stored->outcome) {
      case WrappedKey::Outcome::NoRow:
        out.missing.push_back(id);
        break;
      case WrappedKey::Outcome::Clear:
        break;
      case WrappedKey::Outcome::Sealed: {
        auto file_key = unwrap_ack(keys, stored->ack, stored->key_version);
        if (!file_key) return app_fail(std::move(file_key.error()));
        out.keys.push_back(AttachmentKey{id, cc::b64_encode_secret(file_key->span())});
        break;
      }
    }
  }
  return out;
}

}  // namespace vemo::local_mail::attachments
