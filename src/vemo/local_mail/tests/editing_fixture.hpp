// A real application state for the editing tests: its store in a temporary folder with the
// synced mail tables and the sync library's own bookkeeping and capture triggers installed
// (as after the first connection), an in-process shell host over the contact, draft and
// thread-view commands, and a mail keyring.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/draft_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/local_mail/view_command_rows.hpp"
#include "src/vemo/opener.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace vemo::local_mail::testing {

inline std::vector<app_lib::CommandEntry> editing_rows() {
  auto rows = commands::draft_command_rows<AppState>();
  for (auto& r : commands::view_command_rows<AppState>()) rows.push_back(std::move(r));
  return rows;
}

class EditingStore {
 public:
  // `capture`: install the bookkeeping and triggers for every synced table.
  explicit EditingStore(bool capture = true) {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    create_mail_tables(db());
    if (capture) install_capture();
  }

  void install_capture() {
    auto done = vemo_sync_core::install_bookkeeping(db(), "dev-test", synced_table_configs());
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  // Forgets the queued changes of rows seeded by a test (as if they had come from the hub).
  void clear_pending() {
    if (auto r = db().execute("DELETE FROM vemosync_pending"); !r) {
      throw std::runtime_error(r.error().to_string());
    }
  }

  // The data key held and mail key version 1 opened.
  void unlock() {
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }

  vemo_sync_sqlite::SqliteSyncDb& db() { return *state_->db; }
  AppState& state() { return *state_; }
  MailKeys keys() const { return ring_.opened({1}); }

  // The reply as text: its JSON, or "error: " and the failure text.
  std::string call(const std::string& name, nlohmann::json args) {
    auto f = host_.invoke(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no reply from " + name);
    }
    app_lib::Reply r = f.get();
    return r.kind == app_lib::Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }
  nlohmann::json call_json(const std::string& name, nlohmann::json args) {
    const std::string text = call(name, std::move(args));
    if (text.starts_with("error: ")) throw std::runtime_error(text);
    return nlohmann::json::parse(text);
  }

  // Every row of a query as JSON arrays (text, integers and null), for exact comparisons.
  nlohmann::json rows(const std::string& sql, const vemo_sync_core::Params& params = {}) {
    auto all = db().query_all_values(sql, params);
    if (!all) throw std::runtime_error(all.error().to_string());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : *all) {
      nlohmann::json r = nlohmann::json::array();
      for (const auto& v : row) {
        if (const auto* t = v.as_text()) {
          r.push_back(*t);
        } else if (const auto* i = v.as_integer()) {
          r.push_back(*i);
        } else {
          r.push_back(nullptr);
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  nlohmann::json scalar(const std::string& sql, const vemo_sync_core::Params& params = {}) {
    auto all = rows(sql, params);
    return all.empty() ? nlohmann::json("<no row>") : all[0][0];
  }

  // A sealed column opened with the ring's keys ("(Unable to decrypt)" when it does not open).
  std::string opened(const std::string& table, const std::string& column, const std::string& id) {
    auto v =
        db().query_one_values("SELECT " + column + " FROM " + table + " WHERE " + table + "_id = ?",
                              {vemo_sync_core::SqlValue(id)});
    if (!v || !*v) throw std::runtime_error("no row " + id);
    const MailKeys keys = ring_.opened({1});
    Opener opener(keys);
    FieldList fields{{column, vemo::text((**v)[0])}};
    opener.open_fields(id, fields);
    return fields[0].second.value_or("<null>");
  }

  void profile(const std::string& id, const std::string& email, bool primary = false) {
    insert(db(), "profile",
           {{"profile_id", id}, {"profile_email", email}, {"profile_primary", primary ? 1 : 0}});
  }

  const MailKeyring& ring() const { return ring_; }
  app_lib::TestHost& host() { return host_; }

 private:
  app_lib::Router router_{editing_rows()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  MailKeyring ring_{{1}};
};

}  // namespace vemo::local_mail::testing
