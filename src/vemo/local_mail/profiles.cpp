/*
 * Reads the profile table with one fixed SELECT and turns each row into a JSON object. The same
 * column list builds the statement and names the values, so the value at position i of a row
 * belongs to column i. A store without the table gives an empty list, while a failed lookup or
 * query is returned as an error.
 */
#include "src/vemo/local_mail/profiles.hpp"

#include <string_view>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/sender_history.hpp"

namespace vemo::local_mail::profiles {

using nlohmann::json;

namespace {

// Each name must begin with "profile_", because the reader cuts eight characters off the front:
// "profile_email" becomes the key "email".
constexpr std::string_view kColumns[] = {
    "profile_id",        "profile_user_id", "profile_email",   "profile_name",   "profile_label",
    "profile_primary",   "profile_access",  "profile_match",   "profile_notes",  "profile_pattern",
    "profile_signature", "profile_spid",    "profile_created", "profile_deleted"};

std::string statement() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i != 0) sql += ", ";
    sql += kColumns[i];
  }
  return sql + " FROM profile WHERE profile_deleted IS NULL ORDER BY profile_created, profile_id";
}

// Any string except "" and "0" counts as true, and null is false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  return false;
}

}  // namespace

AppResult<std::vector<json>> profiles(vemo_sync_core::SyncDb& db) {
  auto present = table_exists(db, "profile");
  if (!present) return app_fail(present.error());
  if (!*present) return std::vector<json>{};
  auto rows = db.query_all_values(statement(), {});
  if (!rows) return app_fail(db_err(rows.error()));
  std::vector<json> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    json obj = json::object();
    for (std::size_t i = 0; i < std::size(kColumns) && i < row.size(); ++i) {
      obj[std::string(kColumns[i].substr(8))] = sender_history::value_json(row[i]);
    }
    // If a short row left "primary" out, the lookup adds it as null, which becomes false.
    obj["primary"] = truthy(obj["primary"]);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace vemo::local_mail::profiles
