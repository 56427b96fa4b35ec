// TEMPORARY: the tracked-table guard and field sealing, written to the interface the thread
// writers will publish; removed once their module is on this branch.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-sync-core/src/db.hpp"

namespace vemo::local_mail::writes {

// A table counts as tracked once its update trigger is in the schema: for "contact" the name
// looked up is vemosync_contact_update. The table's other triggers aren't checked.
inline AppResult<bool> tracked(vemo_sync_core::SyncDb& db, std::string_view table) {
  auto row = db.query_one_values("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                 {"vemosync_" + std::string(table) + "_update"});
  if (!row) return app_fail(db_err(row.error()));
  return row->has_value();
}

}  // namespace vemo::local_mail::writes

namespace vemo::local_mail::subject {

// Seals all the given fields under one fresh random row key, which is itself wrapped for the
// public key of the last entry in `keys`. That entry's version is passed on beside the wrapped
// key. With no keys the answer is a crypto error.
inline AppResult<std::vector<std::string>> seal_fields(
    const MailKeys& keys, std::string_view row_id,
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  if (keys.empty()) return app_fail(AppError::crypto("no mail key on this device"));
  const auto& [version, secret] = *keys.rbegin();
  auto row_key = mail_crypto::random_key();
  std::uint8_t pub[crypto_scalarmult_BYTES];
  // Works on a copy that is cleared once the public key is derived, leaving the caller's secret as
  // it was.
  vemo_client::SecretBytes priv = secret.clone();
  crypto_scalarmult_base(pub, priv.data());
  priv.clear();
  auto wrapped = mail_crypto::wrap_key(row_key.span(), pub);
  if (!wrapped) return app_fail(wrapped.error());
  return sealed_field::seal_row(row_key.span(), *wrapped, version, row_id, fields);
}

}  // namespace vemo::local_mail::subject
