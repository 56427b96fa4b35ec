// One device that syncs the application's thirteen mail tables through a hub with the sync
// library alone: its own store file (the application's mail schema and table settings),
// runtime and running sync client, without the shell or the application's paced transport.
// For tests and benchmarks of what reaches another device and how soon. Needs no test
// framework; set-up failures throw std::runtime_error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "src/vemo/sync_tables.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"

namespace tarnwick_test_support {

class MailSyncDevice {
 public:
  // Cycles run at start and on request only (the periodic one is an hour away).
  MailSyncDevice(std::string id, const std::string& token, const std::string& hub_url,
                 vemo_sync_core::RunnerTiming timing = {})
      : store_("vemo-mail-" + id) {
    using namespace vemo_sync_core;
    if (auto made = vemo::create_sync_tables(store_.db()); !made) {
      throw std::runtime_error(made.error().to_string());
    }
    SyncConfig config = SyncConfig::application();
    config.sync_interval_secs = 3600;
    auto builder = VemoSyncBuilder()
                       .database(store_.shared_db())
                       .device_id(std::move(id))
                       .token(SecretText::copy_of(token))
                       .hub_url(hub_url)
                       .config(config)
                       .runner_timing(std::move(timing));
    for (auto& table : vemo::synced_table_configs()) {
      builder = std::move(builder).table(std::move(table));
    }
    auto client = io_.run(std::move(builder).build());
    if (!client) throw std::runtime_error(client.error().to_string());
    client_.emplace(std::move(*client));
    if (auto ready = client_->init(); !ready) throw std::runtime_error(ready.error().to_string());
    io_.run(client_->start());
  }
  ~MailSyncDevice() {
    io_.run(client_->stop());
    client_.reset();
  }
  MailSyncDevice(const MailSyncDevice&) = delete;
  MailSyncDevice& operator=(const MailSyncDevice&) = delete;

  vemo_sync_core::SyncDb& db() { return store_.db(); }
  vemo_sync_core::VemoSync& client() { return *client_; }

  void exec(const std::string& sql) {
    if (auto r = store_.db().execute_batch(sql); !r)
      throw std::runtime_error(r.error().to_string());
  }
  // The first value of the first row as an integer; -1 when there is none.
  std::int64_t count(const std::string& sql, vemo_sync_core::Params params = {}) {
    auto row = store_.db().query_one_values(sql, params);
    if (!row || !*row || (**row).empty()) return -1;
    const auto* n = (**row)[0].as_integer();
    return n != nullptr ? *n : -1;
  }
  bool synced_idle() {
    return count("SELECT COUNT(*) FROM vemosync_pending") == 0 &&
           client_->state() == vemo_sync_core::SyncState::Idle;
  }

 private:
  TempSyncDb store_;
  IoThread io_;
  std::optional<vemo_sync_core::VemoSync> client_;
};

// One write of a new conversation as the mail store makes it: a thread, its first message,
// the message's sender and a tag link, in one transaction, all named after `n`.
inline std::string four_table_write(int n) {
  const std::string s = std::to_string(n);
  return "BEGIN;"
         "INSERT INTO thread (thread_id, thread_subject, thread_profile_id) VALUES ('t" +
         s + "', 'subject " + s +
         "', 'p1');"
         "INSERT INTO message (message_id, message_thread_id, message_subject) VALUES ('m" +
         s + "', 't" + s + "', 'subject " + s +
         "');"
         "INSERT INTO message_participant (message_participant_id, "
         "message_participant_message_id, message_participant_entity_id) VALUES ('mp" +
         s + "', 'm" + s +
         "', 'e1');"
         "INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, thread_tag_tag_id) "
         "VALUES ('tt" +
         s + "', 't" + s + "', 'tag1');COMMIT;";
}

// How many of the four rows of four_table_write(n) the device holds.
inline std::string four_table_rows(int n) {
  const std::string s = std::to_string(n);
  return "SELECT (SELECT COUNT(*) FROM thread WHERE thread_id = 't" + s +
         "') + (SELECT COUNT(*) FROM message WHERE message_id = 'm" + s +
         "') + (SELECT COUNT(*) FROM message_participant WHERE message_participant_id = 'mp" + s +
         "') + (SELECT COUNT(*) FROM thread_tag WHERE thread_tag_id = 'tt" + s + "')";
}

}  // namespace tarnwick_test_support
