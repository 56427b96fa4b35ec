// Putting a tag on threads and taking it off, and the threads a tag carries. A link is a
// `thread_tag` row for a (thread, tag) pair; the links made here get an id derived from the
// pair, so every device makes the same row, but links from the hub may carry any id, so
// links are always found by the pair. Taking a tag off flips the removed flag, and rows are
// never deleted here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::tags {

inline constexpr std::size_t kMaxTaggedThreads = 1000;

// "tt_" and the first 16 bytes of SHA-256(thread id, 0x00, tag id) in lower-case hex.
[[nodiscard]] std::string link_id(std::string_view thread_id, std::string_view tag_id);

// Puts the tag on (tagged) or takes it off each live thread of the list (at most 1000,
// none empty, repeats counted once) in one transaction; the number of link rows inserted
// or flipped. Taking off flips every link of the pair; putting on does nothing when one
// link carries the tag, else puts back one removed link (the derived id first), else
// inserts the derived link, so a thread never gets a second live link to a tag. Threads that don't
// exist or are deleted are skipped. Refused with "No such tag" when the tag is not live; nothing is
// written then or on any failure.
[[nodiscard]] AppResult<std::int64_t> set_tagged(vemo_sync_core::SyncDb& db,
                                                 std::span<const std::string> thread_ids,
                                                 const std::string& tag_id, bool tagged);

// The ids of the list that are not live threads, each once, in the order given.
[[nodiscard]] AppResult<std::vector<std::string>> missing_threads(
    vemo_sync_core::SyncDb& db, std::span<const std::string> thread_ids);

// One page of the listed threads that carry the live tag; none while the tag tables are
// missing or the tag is not live.
[[nodiscard]] AppResult<std::vector<rows::RowMap>> tagged_threads(vemo_sync_core::SyncDb& db,
                                                                  const std::string& tag_id,
                                                                  std::uint64_t limit,
                                                                  std::uint64_t offset);

// How many listed threads carry the live tag (all views); 0 while the tables are missing
// or the tag is not live.
[[nodiscard]] AppResult<std::int64_t> tagged_count(vemo_sync_core::SyncDb& db,
                                                   const std::string& tag_id);

}  // namespace vemo::local_mail::tags
