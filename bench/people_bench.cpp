// The store work of "mail_local_stats" with 100,000 messages in 20,000 threads (goal: under
// 50 ms), and of "mail_local_sender_history" for a sender with 5,000 earlier messages among
// 2,000 other contacts.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/sender_history.hpp"
#include "src/vemo/local_mail/stats.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace {

using vemo::local_mail::MailKeys;

void must(const vemo_sync_core::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

struct Store {
  tarnwick_test_support::TempSyncDb store{"people-bench"};

  Store() {
    auto& db = store.db();
    vemo::local_mail::testing::create_mail_tables(db);
    // Seeded in bulk by SQL: the counts only need the rows, not sealed contents.
    must(db.execute_batch(R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO thread (thread_id, thread_done, thread_pinned, thread_updated, thread_deleted)
SELECT 't' || i, i % 7 = 0, i % 11 = 0,
       CASE WHEN i % 2 = 0 THEN '2999-01-01T00:00:00.000Z' ELSE '2000-01-01T00:00:00.000Z' END,
       CASE WHEN i % 100 = 0 THEN '2024-01-01T00:00:00.000Z' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO message (message_id, message_thread_id, message_status, message_sent, message_deleted)
SELECT 'm' || i, 't' || (i / 5),
       CASE i % 10 WHEN 0 THEN 'review' WHEN 1 THEN 'sent' WHEN 2 THEN 'draft' ELSE 'accepted' END,
       printf('2024-%02d-%02dT00:00:00.000Z', 1 + i % 12, 1 + i % 28),
       CASE WHEN i % 50 = 0 THEN 'x' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO message_participant (message_participant_id, message_participant_message_id,
  message_participant_entity_id, message_participant_entity_type, message_participant_role)
SELECT 'p' || i, 'm' || i, 'c' || (i % 2000), 'contact', 'from' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO attachment (attachment_id) SELECT 'a' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO message_attachment (message_attachment_id, message_attachment_message_id,
  message_attachment_attachment_id) SELECT 'l' || i, 'm' || (i * 5), 'a' || (i % 10000) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO contact (contact_id, contact_profile_id, contact_email, contact_status, contact_created)
SELECT 'c' || i, 'p1', 'person' || i || '@example.com',
       CASE i % 3 WHEN 0 THEN 'accepted' WHEN 1 THEN 'rejected' END, printf('%05d', i) FROM n;
INSERT INTO contact (contact_id, contact_profile_id, contact_email, contact_created)
VALUES ('bob', 'p1', 'bob@bücher.de', '99999');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO message_participant (message_participant_id, message_participant_message_id,
  message_participant_entity_id, message_participant_entity_type, message_participant_role)
SELECT 'pb' || i, 'm' || i, 'bob', 'contact', 'from' FROM n;
INSERT INTO profile (profile_id, profile_created) VALUES ('p1', '1'), ('p2', '2');
COMMIT;
)"));
    must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_MailLocalStats(benchmark::State& state) {
  auto& db = store().store.db();
  for (auto _ : state) {
    auto r = vemo::local_mail::stats::snapshot(db, vemo::local_mail::archive_cutoff());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MailLocalStats)->Unit(benchmark::kMillisecond);

void BM_MailLocalSenderHistory(benchmark::State& state) {
  auto& db = store().store.db();
  const MailKeys keys;
  const std::optional<std::string> profile = "p1";
  for (auto _ : state) {
    auto r = vemo::local_mail::sender_history::sender_history(db, keys, "m99999",
                                                              "Bob@xn--bcher-kva.de.", profile);
    if (!r || !*r) {
      state.SkipWithError("sender history failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MailLocalSenderHistory)->Unit(benchmark::kMillisecond);

// The reading steps one at a time, to see where the snapshot spends its time.
void BM_StatsStep(benchmark::State& state) {
  static const char* kLive =
      " m.message_deleted IS NULL AND EXISTS (SELECT 1 FROM thread lt WHERE lt.thread_id = "
      "m.message_thread_id AND lt.thread_deleted IS NULL)";
  const std::string steps[] = {
      std::string("SELECT m.message_status, COUNT(*) FROM message m WHERE") + kLive +
          " GROUP BY m.message_status",
      std::string("SELECT COUNT(DISTINCT a.attachment_id) FROM message m CROSS JOIN "
                  "message_attachment ma ON ma.message_attachment_message_id = m.message_id "
                  "JOIN attachment a ON a.attachment_id = ma.message_attachment_attachment_id "
                  "WHERE") +
          kLive,
      std::string("SELECT COUNT(DISTINCT mp.message_participant_entity_id) FROM message m JOIN "
                  "message_participant mp ON mp.message_participant_message_id = m.message_id "
                  "WHERE m.message_status = 'review' AND mp.message_participant_role = 'from' "
                  "AND") +
          kLive,
  };
  auto& db = store().store.db();
  for (auto _ : state) {
    auto r = vemo::local_mail::stats::rows(db, steps[state.range(0)]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatsStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ViewCount(benchmark::State& state) {
  auto& db = store().store.db();
  const auto view = static_cast<vemo::local_mail::rows::View>(state.range(0));
  const auto cutoff = vemo::local_mail::archive_cutoff();
  for (auto _ : state) {
    auto r = vemo::local_mail::rows::thread_count(db, view, cutoff);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ViewCount)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
