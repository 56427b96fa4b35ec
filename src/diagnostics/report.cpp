/*
 * Produces the diagnostics report as a command that answers with plain text. report_row wraps the
 * coroutine diagnostics_report, which reads the sync status, runs the backlog query on the
 * blocking pool, fills a report::Header and has report::build put the log text below it. A fact
 * that cannot be had does not stop the report: its field stays empty or takes a fallback word such
 * as "unknown". Values from the manifest and the backlog answer are checked for shape before they
 * reach the header.
 */
#include "src/diagnostics/report.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "context/build_info.hpp"
#include "src/diagnostics/diag_logger.hpp"
#include "src/diagnostics/event.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/stats.hpp"

namespace diagnostics {

namespace {

using nlohmann::json;
using vemo_sync_core::SyncDb;

// Spaces and line breaks are not in the set, so a version cannot spill out of its header line.
bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-';
}

// YYYY-MM-DDTHH:MM:SSZ for years 0000 to 9999, else "unknown".
std::string utc_text(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // The range check comes before the conversion to a calendar date and keeps the year at four
  // digits. It also catches the largest int64 value, which diagnostics_report stores for a sync
  // time beyond the signed range.
  if (seconds < kFirst || seconds > kLast) return "unknown";
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "unknown";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Before init has installed a logger the report simply ends after its header. Otherwise read_all
// returns the previous file followed by the current one.
std::string log_text() {
  DiagLogger* logger = installed_logger();
  return logger ? logger->log().read_all() : std::string();
}

// platform is taken by value so that it lives in the coroutine frame; its strings are moved out
// only after the co_await, when a caller's temporary could be gone.
app_lib::asio::awaitable<std::string> diagnostics_report(vemo::AppState& state, Platform platform) {
  // Read before the query is awaited, so the phase and the backlog figures can come from slightly
  // different moments.
  const vemo::SyncStatus status = state.sync_service.status();
  // The clone stays in this frame, which outlives the pool job; the job holds only a
  // pointer, because g++ 12 destroys the pool helper's captured job twice.
  const std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db = state.db;
  auto job = [store = db.get()] { return sync_backlog(*store); };
  auto pending = app_lib::run_blocking(job);
  auto backlog = co_await std::move(pending);

  report::Header header{
      .app_version = app_version(),
      .commit = std::string(context::build_commit()),
      .os = std::move(platform.os),
      .arch = std::move(platform.arch),
      .phase = std::string(vemo::phase_text(status.phase)),
      .last_synced_at = std::nullopt,
      .pending_writes = std::nullopt,
      .blocked_tables = std::nullopt,
  };
  if (status.last_synced_at) {
    // Past the signed range is no calendar date either.
    header.last_synced_at =
        *status.last_synced_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(*status.last_synced_at);
  }
  // Two layers can be empty: the outer one is the outcome of the pool job, the inner one is what
  // sync_backlog returned. In either case both header fields stay absent and print as "unknown".
  if (backlog && *backlog) {
    header.pending_writes = (*backlog)->first;
    header.blocked_tables = std::move((*backlog)->second);
  }
  co_return report::build(header, log_text());
}

}  // namespace

Platform build_platform() {
  struct utsname names {};
  if (uname(&names) != 0 || names.machine[0] == '\0') return {"linux", "unknown"};
  return {"linux", names.machine};
}

std::string app_version_of(std::string_view manifest) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line tests.
  json doc = json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "unknown";
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return "unknown";
  // Refers to the string inside doc, so it must not be used after doc is gone; the return makes a
  // copy.
  const std::string& v = it->get_ref<const std::string&>();
  if (v.empty() || v.size() > 32 || v[0] < '0' || v[0] > '9') return "unknown";
  std::size_t separators = 0;
  for (char c : v) {
    if (!version_char(c)) return "unknown";
    if (c == '.' || c == '-') ++separators;
  }
  // "1.2.3" has two separators and passes, as does "1.2-beta"; "1.2" has one and becomes
  // "unknown".
  return separators >= 2 ? v : "unknown";
}

std::string app_version() { return app_version_of(context::kPackageManifest); }

std::optional<Backlog> backlog_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto pending = answer.find("pending");
  auto blocked = answer.find("blocked");
  if (pending == answer.end() || !pending->is_object()) return std::nullopt;
  if (blocked == answer.end() || !blocked->is_array()) return std::nullopt;
  std::int64_t total = 0;
  for (const auto& [_, value] : pending->items()) {
    std::int64_t n = 0;
    // is_number_integer is also true for unsigned values, so they are excluded here and go through
    // the range check below. Read directly as int64, a count above the signed maximum would turn
    // negative.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      n = value.get<std::int64_t>();
    } else if (value.is_number_unsigned() &&
               value.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n = static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else {
      continue;
    }
    // An overflow discards the whole answer, blocked tables included, rather than report a wrapped
    // total. Normally the counts 2, 1.5 and 3 give 5, because the fraction was skipped above.
    if (__builtin_add_overflow(total, n, &total)) return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& element : *blocked) {
    if (!element.is_string()) continue;
    if (auto name = token(element.get_ref<const std::string&>())) names.push_back(std::move(*name));
  }
  return Backlog{total, std::move(names)};
}

std::optional<Backlog> sync_backlog(SyncDb& db) {
  auto answer = vemo::local_mail::stats::sync_backlog(db);
  if (!answer) return std::nullopt;
  return backlog_of(*answer);
}

namespace report {

// Keeps absent and empty apart: no blocked_tables value prints "unknown", an empty list prints
// "none", and two names print as "a, b".
std::string build(const Header& header, std::string_view log) {
  const std::string last_sync = header.last_synced_at ? utc_text(*header.last_synced_at) : "never";
  const std::string pending =
      header.pending_writes ? std::to_string(*header.pending_writes) : "unknown";
  std::string blocked = "unknown";
  if (header.blocked_tables) {
    if (header.blocked_tables->empty()) {
      blocked = "none";
    } else {
      blocked.clear();
      for (const auto& name : *header.blocked_tables) {
        // An empty string marks the first name, which works because backlog_of lets through only
        // tokens, and these are never empty.
        if (!blocked.empty()) blocked += ", ";
        blocked += name;
      }
    }
  }
  std::string out = "Tarnwick diagnostics\napp: ";
  out += header.app_version;
  out += "\ncommit: ";
  out += header.commit;
  out += "\nplatform: ";
  out += header.os;
  out += ' ';
  out += header.arch;
  out += "\nsync: ";
  out += header.phase;
  out += "\nlast sync: ";
  out += last_sync;
  out += "\npending writes: ";
  out += pending;
  out += "\nblocked tables: ";
  out += blocked;
  out += "\n\n";
  out += log;
  return out;
}

}  // namespace report

app_lib::CommandEntry report_row(Platform platform) {
  return app_lib::task_command(
      "diagnostics_report",
      [platform = std::move(platform)](vemo::AppState& state) {
        // Passes a copy of the captured platform, since the coroutine moves the strings out of its
        // own; the row can therefore be called again.
        return diagnostics_report(state, platform);
      },
      app_lib::State<vemo::AppState>{});
}

}  // namespace diagnostics
