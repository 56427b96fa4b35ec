// The diagnostics report: a plain-text page a user can pass on when something goes wrong.
// A few header lines (build, platform, sync state, sync backlog) and then the whole
// diagnostics log. Everything in it is already safe to share: versions, phase words,
// counts, table names that pass diagnostics::token, and the validated log lines. It
// needs no unlocked vault.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/router.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace diagnostics {

// The operating system and processor the report names.
struct Platform {
  std::string os;
  std::string arch;
};

// This machine: "linux" and the processor as `uname -m` names it ("unknown" if that fails).
[[nodiscard]] Platform build_platform();

// The version from the compiled-in package manifest, or "unknown" when its "version" is
// not a plain dotted version (at most 32 bytes, at least three parts split at "." and "-",
// a leading digit, only ASCII letters, digits, "." and "-").
[[nodiscard]] std::string app_version();
[[nodiscard]] std::string app_version_of(std::string_view manifest);

// The pending total and the blocked tables of a backlog answer; absent when the answer
// has an unexpected shape (or its total does not fit 64 bits). Non-integer counts are
// skipped, as are table names that are not diagnostics tokens.
using Backlog = std::pair<std::int64_t, std::vector<std::string>>;
[[nodiscard]] std::optional<Backlog> backlog_of(const nlohmann::json& answer);
// The local store's own backlog answer (local_mail::stats::sync_backlog, the one the
// statistics show) through backlog_of; absent when the query fails.
[[nodiscard]] std::optional<Backlog> sync_backlog(vemo_sync_core::SyncDb& db);

namespace report {

struct Header {
  std::string app_version;
  std::string commit;
  std::string os;
  std::string arch;
  std::string phase;
  std::optional<std::int64_t> last_synced_at;  // Unix seconds
  std::optional<std::int64_t> pending_writes;
  std::optional<std::vector<std::string>> blocked_tables;
};

// The report text: the header lines, an empty line, then `log` unchanged.
[[nodiscard]] std::string build(const Header& header, std::string_view log);

}  // namespace report

// The "diagnostics_report" row (a task: the backlog query runs on the blocking pool),
// naming `platform` in its platform line.
[[nodiscard]] app_lib::CommandEntry report_row(Platform platform);

}  // namespace diagnostics
