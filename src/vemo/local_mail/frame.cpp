/*
 * Makes row ids and time texts, turns page numbers into row offsets, clones mail keys and probes
 * the store for a table. Both the current time and the archive cutoff pass through
 * `format_timestamp`, so they share one fixed-width layout and sort as text in time order. Store
 * failures leave through `db_err`, which keeps their wording. No function here holds state between
 * calls.
 */
#include "src/vemo/local_mail/frame.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>

namespace vemo::local_mail {

MailKeys copy_mail_keys(const MailKeys& keys) {
  MailKeys copy;
  for (const auto& [version, key] : keys) copy.emplace(version, key.clone());
  return copy;
}

std::string random_id() {
  vemo_client::ensure_sodium();
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xFF turns into
  // 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // `floor` rounds towards the past even before 1970, so the time of day is never negative: -1 ms
  // gives 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  std::array<char, 96> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return std::string(buf.data());
}

std::string now() { return format_timestamp(std::chrono::system_clock::now()); }

std::string archive_cutoff() {
  return format_timestamp(std::chrono::system_clock::now() -
                          std::chrono::seconds(kArchiveAfterSeconds));
}

std::uint32_t clamp_per_page(std::optional<std::uint32_t> per_page) {
  if (!per_page) return kDefaultPerPage;
  if (*per_page == 0) return 1;
  return *per_page > kMaxPerPage ? kMaxPerPage : *per_page;
}

std::uint64_t page_offset(std::optional<std::uint32_t> page, std::uint32_t per_page) {
  const std::uint64_t p = page.value_or(0);
  // Zero is handled first because `p - 1` would wrap. Page 3 of 20 rows starts at 20 * 2 = 40,
  // multiplied in 64 bits.
  return p == 0 ? 0 : std::uint64_t{per_page} * (p - 1);
}

AppError db_err(const vemo_sync_core::SyncError& error) {
  return AppError::database(error.to_string());
}

AppResult<bool> table_exists(vemo_sync_core::SyncDb& db, std::string_view name) {
  auto row = db.query_one_values("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 {vemo_sync_core::SqlValue(std::string(name))});
  if (!row) return app_fail(db_err(row.error()));
  return row->has_value();
}

}  // namespace vemo::local_mail
