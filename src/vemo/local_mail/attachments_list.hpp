// The attachment library: every file attached to received and sent mail (and mail that
// failed to send), each once under the newest message that carries it, narrowed by words
// and kind, ordered and paged. Names and subjects are sealed, so one query reads the whole
// candidate set and filtering, kinds, the name order and paging work in memory; names are
// opened lazily, at most once per entry.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/attachment_kind.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/opener.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::attachments_list {

using attachment_kind::Kind;

enum class Sort { Newest, Oldest, Largest, Name };

// The library query for a sort (its one parameter is the archive cutoff).
[[nodiscard]] std::string library_sql(Sort sort);

// One attachment of the library, made from one row of the library query.
class Entry {
 public:
  // Nothing for a row without 14 values or without a text form of its id, message id or
  // thread id.
  [[nodiscard]] static std::optional<Entry> from_row(const vemo_sync_core::Row& row);

  // The opened file name, or nothing when it cannot be opened (the entry is unreadable).
  // Tried once.
  const std::optional<std::string>& open_name(Opener& opener);
  // The opened subject; "(Unable to decrypt)" when it cannot be opened, empty when absent.
  const std::string& open_subject(Opener& opener);
  // Computed once; opens the name only when the MIME type does not settle the kind.
  Kind open_kind(Opener& opener);
  // Whether every word occurs in the joined, lower-cased name, sender and subject.
  bool matches(Opener& opener, const std::vector<std::string>& words);
  // The entry document.
  nlohmann::json doc(Opener& opener);

  const std::string& id() const { return id_; }
  const std::string& thread_id() const { return thread_id_; }

 private:
  Entry() = default;

  std::optional<double> bytes_;
  std::optional<vemo_sync_core::SqlValue> ack_;
  std::optional<vemo_sync_core::SqlValue> key_version_;
  std::string id_;
  std::string date_;
  std::string message_id_;
  std::string thread_id_;
  std::optional<std::string> stored_name_;
  std::optional<std::string> mime_;
  std::optional<std::string> profile_id_;
  std::optional<std::string> stored_subject_;
  std::optional<std::string> from_name_;
  std::optional<std::string> from_email_;
  bool archived_ = false;

  bool name_tried_ = false;
  std::optional<std::string> name_;
  std::optional<std::string> subject_;
  std::optional<Kind> kind_;
};

// The reply of "mail_local_attachments": {"rows", "page", "total", "threads", "byKind"}.
// `per_page` is the clamped page size; `page` 0 is the first page, and a page past the end
// is the last one.
[[nodiscard]] AppResult<nlohmann::json> list(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                             const std::string& archive_cutoff,
                                             const std::optional<std::string>& query,
                                             std::optional<Kind> kind, Sort sort,
                                             std::uint32_t page, std::uint32_t per_page);

}  // namespace vemo::local_mail::attachments_list
