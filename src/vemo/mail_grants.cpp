/*
 * Keeps one device's wrapped mail keys in a SQL table and reads them back as grants. Storing sorts
 * the incoming grants, compares them with the table's content and rewrites the whole table only
 * when the two differ. Reading checks the type and range of each row, and one bad row fails the
 * whole read. The table has to exist first, so the schema step comes before the rest.
 */
#include "src/vemo/mail_grants.hpp"

#include <algorithm>
#include <limits>

#include "src/diagnostics/event.hpp"

namespace vemo::mail_grants {
namespace {

using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;

// True when the table holds exactly `grants` for the device and no row of anyone else.
bool already_kept(SyncDb& db, std::string_view device_id, const std::vector<VersionGrant>& grants) {
  // A failed read, for instance over one malformed row, counts as not kept, so the caller's
  // rewrite also clears the bad row.
  auto kept = stored(db, device_id);
  if (!kept || *kept != grants) return false;
  // The read above sees this device's rows alone; the total reveals leftovers of another device,
  // so 2 matching grants in a table of 3 rows still lead to a rewrite.
  auto count = db.query_one_values("SELECT COUNT(*) FROM mail_key_grant_local", {});
  if (!count || !*count || (*count)->size() != 1) return false;
  const auto* n = (**count)[0].as_integer();
  return n != nullptr && *n >= 0 && static_cast<std::uint64_t>(*n) == grants.size();
}

}  // namespace

AppResult<void> init_schema(SyncDb& db) {
  if (auto r = db.execute(kSchema); !r) return app_fail(AppError::from_sync(r.error()));
  return {};
}

AppResult<std::vector<VersionGrant>> stored(SyncDb& db, std::string_view device_id) {
  auto rows = db.query_all_values(
      "SELECT version, wrapped_key FROM mail_key_grant_local WHERE device_id = ? ORDER BY "
      "version",
      {SqlValue(device_id)});
  if (!rows) return app_fail(AppError::from_sync(rows.error()));
  std::vector<VersionGrant> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const auto* version = row.size() == 2 ? row[0].as_integer() : nullptr;
    const auto* wrapped = row.size() == 2 ? row[1].as_text() : nullptr;
    if (version == nullptr || wrapped == nullptr) {
      return app_fail(AppError::database("invalid stored mail key grant"));
    }
    // Checked before the narrowing cast, which would turn 4294967296 into version 0.
    if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
      return app_fail(AppError::database("invalid mail key version"));
    }
    out.push_back({static_cast<std::uint32_t>(*version), *wrapped});
  }
  return out;
}

AppResult<void> replace(SyncDb& db, std::string_view device_id,
                        const std::vector<VersionGrant>& grants) {
  const std::string device(device_id);
  auto r = db.with_transaction([&](SyncDb& tx) -> Result<void> {
    // Deleting first frees the (device_id, version) keys that the inserts may use again.
    if (auto d = tx.run("DELETE FROM mail_key_grant_local", {}); !d) {
      return std::unexpected(std::move(d.error()));
    }
    for (const auto& grant : grants) {
      // Two grants with the same version break the primary key; the returned error then undoes the
      // delete as well.
      auto i = tx.run(
          "INSERT INTO mail_key_grant_local (device_id, version, wrapped_key) VALUES (?, ?, ?)",
          {SqlValue(device), SqlValue(static_cast<std::int64_t>(grant.version)),
           SqlValue(grant.wrapped_key)});
      if (!i) return std::unexpected(std::move(i.error()));
    }
    return {};
  });
  if (!r) return app_fail(AppError::from_sync(r.error()));
  return {};
}

void store(SyncDb& db, std::string_view device_id, std::vector<VersionGrant> grants) {
  // The comparison goes by position against rows in ascending version, so grants arriving as 3, 1
  // must become 1, 3 to match.
  std::stable_sort(grants.begin(), grants.end(), [](const VersionGrant& a, const VersionGrant& b) {
    return a.version < b.version;
  });
  if (already_kept(db, device_id, grants)) return;
  if (auto r = replace(db, device_id, grants); !r) {
    diagnostics::Fields fields;
    fields.error_name = diagnostics::token(kind_name(r.error().kind()));
    diagnostics::event(diagnostics::Level::Warn, "mail_grants.keep_failed", std::move(fields));
  }
}

}  // namespace vemo::mail_grants
