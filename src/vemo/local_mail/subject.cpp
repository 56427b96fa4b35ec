#include "src/vemo/local_mail/subject.hpp"

#include <string>

#include "src/vemo/local_mail/writes.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/search_index/words.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo::local_mail::subject {
namespace {

namespace words = search_index::words;

// The text without the characters of the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const words::Decoded d = words::decode(text, pos);
    const bool white = d.ok && words::is_white_space(d.c);
    if (!white) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + d.length;
    }
    pos += d.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

AppResult<std::vector<std::string>> seal_fields(const MailKeys& keys, std::string_view row_id,
                                                const Fields& fields) {
  if (keys.empty()) return app_fail(AppError::crypto("no mail key on this device"));
  const auto& [version, private_key] = *keys.rbegin();  // the newest key version

  // The row key is a SecretBytes: zeroed on every way out of this function. The public key
  // is computed straight from the caller's copy, so no further copy of the private key exists.
  const vemo_client::SecretBytes row_key = mail_crypto::random_key();
  auto public_key = vemo_client::crypto::ecdh::public_key_from_private(private_key.span());
  if (!public_key) return app_fail(AppError::from_client(public_key.error()));
  auto wrapped = mail_crypto::wrap_key(row_key.span(), *public_key);
  if (!wrapped) return app_fail(std::move(wrapped.error()));

  std::vector<std::string> sealed;
  sealed.reserve(fields.size());
  for (const auto& [label, plain] : fields) {
    auto one = sealed_field::seal(row_key.span(), *wrapped, version, plain, row_id, label);
    if (!one) return app_fail(std::move(one.error()));
    sealed.push_back(std::move(*one));
  }
  return sealed;
}

AppResult<bool> set_subject(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                            std::string_view thread_id, std::string_view subject) {
  const std::string_view trimmed = trim_white_space(subject);
  if (trimmed.empty()) return app_fail(AppError::invalid_input("Subject is required"));
  auto sealed = seal_fields(keys, thread_id, Fields{{"thread_subject", std::string(trimmed)}});
  if (!sealed) return app_fail(std::move(sealed.error()));
  return writes::update_thread(db, thread_id, "thread_subject = ?",
                               vemo_sync_core::Params{vemo_sync_core::SqlValue(
                                   std::move(sealed->front()))});
}

}  // namespace vemo::local_mail::subject
