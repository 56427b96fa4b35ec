// The small pieces every local-mail command shares, whatever it reads or writes: new row
// ids, time stamps, the paging rule, the archive cutoff, the conversion of a store failure
// and the private copy of the opened mail keys that a store work runs with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo::local_mail {

// Opened mail keys by key version: each an X25519 private key in a buffer that is zeroed
// when it goes away, so a store work's copy is wiped however the work ends.
using MailKeys = std::map<std::uint32_t, vemo_client::SecretBytes>;

// A deep copy of the opened mail keys for one store work.
[[nodiscard]] MailKeys copy_mail_keys(const MailKeys& keys);

// A new row id: a random UUID version 4 in lower-case 8-4-4-4-12 form (36 characters).
[[nodiscard]] std::string random_id();

// The time as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (always 24 characters; the milliseconds
// are truncated, never rounded).
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point t);
// The current time in that form: every time stamp local mail writes.
[[nodiscard]] std::string now();

// Seven days in seconds: a thread unchanged for this long leaves the inbox for the archive.
inline constexpr std::int64_t kArchiveAfterSeconds = 604800;
// The current time less seven days, in the form of `now`; compared with `thread_updated`
// as text.
[[nodiscard]] std::string archive_cutoff();

// The page size of a listing: absent means 20, 0 becomes 1, above 200 becomes 200.
inline constexpr std::uint32_t kDefaultPerPage = 20;
inline constexpr std::uint32_t kMaxPerPage = 200;
[[nodiscard]] std::uint32_t clamp_per_page(std::optional<std::uint32_t> per_page);
// The first row of a 1-based page (absent and 0 mean the first page). Cannot overflow.
[[nodiscard]] std::uint64_t page_offset(std::optional<std::uint32_t> page, std::uint32_t per_page);

// A store failure as the application's Database error, its text unchanged.
[[nodiscard]] AppError db_err(const vemo_sync_core::SyncError& error);

// Whether the table exists. The mail tables come with this device's first sync connection;
// until then a reader whose query starts from a mail table answers as for an empty store
// (no rows, a zero count, null) instead of failing. A store that has that table but lacks
// another still fails with the store's text: it is damaged, not new.
[[nodiscard]] AppResult<bool> table_exists(vemo_sync_core::SyncDb& db, std::string_view name);

}  // namespace vemo::local_mail
