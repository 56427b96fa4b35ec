// The store work of "mail_local_stats" with 100,000 messages in 20,000 threads (goal: under
// 50 ms; warm, right after writes, and the one-time first read), what its maintained counts
// cost a pulled page of messages, and the store work of "mail_local_sender_history" for a
// sender with 5,000 earlier messages among 2,000 other contacts.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/sender_history.hpp"
#include "src/vemo/local_mail/stats.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"

namespace {

using vemo::local_mail::MailKeys;

template <typename R>
void must(const R& r) {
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

// A row id: the prefix and a number, built without the string concatenation g++ 12
// misreads at -O3.
std::string named(const char* prefix, std::int64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

Store& store() {
  static Store s;
  return s;
}

void BM_MailLocalStats(benchmark::State& state) {
  auto& db = store().store.db();
  // The first read makes the maintained counts; it is measured on its own below.
  if (auto first = vemo::local_mail::stats::snapshot(db, vemo::local_mail::archive_cutoff());
      !first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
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

// A read right after writes that move the counts: a message changes status, a thread is
// deleted or restored, so nothing the read uses can have been kept from the last read.
void BM_MailLocalStatsAfterWrite(benchmark::State& state) {
  auto& db = store().store.db();
  std::int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string message = named("m", 1 + (i * 7919) % 99999);
    const std::string thread = named("t", 1 + (i * 104729) % 19999);
    must(
        db.run("UPDATE message SET message_status = CASE message_status WHEN 'review' THEN "
               "'accepted' ELSE 'review' END WHERE message_id = ?",
               {vemo_sync_core::SqlValue(message)}));
    must(
        db.run("UPDATE thread SET thread_deleted = CASE WHEN thread_deleted IS NULL THEN 'x' END "
               "WHERE thread_id = ?",
               {vemo_sync_core::SqlValue(thread)}));
    ++i;
    state.ResumeTiming();
    auto r = vemo::local_mail::stats::snapshot(db, vemo::local_mail::archive_cutoff());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MailLocalStatsAfterWrite)->Unit(benchmark::kMillisecond);

// The first read on a store without the maintained counts (an existing store after the
// update): they are made and filled from the 100,000 messages, once.
void BM_MailLocalStatsFirstRead(benchmark::State& state) {
  auto& db = store().store.db();
  for (auto _ : state) {
    state.PauseTiming();
    if (auto dropped = vemo::local_mail::stats::drop_counts(db); !dropped) {
      state.SkipWithError(dropped.error().to_string().c_str());
      break;
    }
    state.ResumeTiming();
    auto r = vemo::local_mail::stats::snapshot(db, vemo::local_mail::archive_cutoff());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MailLocalStatsFirstRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the maintained counts cost the sync engine: a pulled page of 1,000 message rows
// applied into a mail store of 2,000 threads, without the counts (counts:0) and with them
// (counts:1); new rows (update:0), the same rows again with their status and deletion
// changed so that every row moves the counts (update:1), or with only their read flag
// changed, as most pulled changes of known mail are (update:2).
void BM_PullMessagePage(benchmark::State& state) {
  const bool counted = state.range(0) == 1;
  const bool update = state.range(1) != 0;
  const bool moved = state.range(1) == 1;
  tarnwick_test_support::TempSyncDb pulled{"people-bench-pull"};
  auto& db = pulled.db();
  vemo::local_mail::testing::create_mail_tables(db);
  must(db.execute_batch(R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO thread (thread_id, thread_updated) SELECT 't' || i, '2024-01-01T00:00:00.000Z' FROM n;
COMMIT;
)"));
  must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
  if (counted) {
    auto made = vemo::local_mail::stats::ensure_counts(db);
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
  }
  std::vector<std::string> tables;
  for (const auto& t : vemo::SYNCED_TABLES) tables.emplace_back(t.name);
  auto page = [](int first, std::int64_t version, bool flip, bool moved) {
    vemo_sync_core::ChangesPayload p;
    p.table = "message";
    for (const char* k :
         {"message_id", "message_thread_id", "message_status", "message_sent", "message_deleted",
          "message_new", "message_subject", "deleted_at", "_lww_ts", "sync_version"}) {
      p.keys.push_back(k);
    }
    for (int i = first; i < first + 1000; ++i) {
      std::vector<nlohmann::json> rec;
      rec.push_back(named("m", i));
      rec.push_back(named("t", i % 2000));
      rec.push_back(flip && moved ? (i % 2 == 0 ? "review" : "sent") : "accepted");
      rec.push_back("2024-05-01T00:00:00.000Z");
      rec.push_back(flip && moved && i % 5 == 0 ? nlohmann::json("2024-06-01T00:00:00.000Z")
                                                : nlohmann::json(nullptr));
      rec.push_back(flip ? 0 : 1);
      rec.push_back(std::string(200, 's'));
      rec.push_back(nullptr);
      rec.push_back(1700000000 + i);
      rec.push_back(version);
      p.recs.push_back(std::move(rec));
    }
    p.version = version;
    p.complete = true;
    return p;
  };
  std::int64_t version = 1;
  int first = 0;
  if (update) {
    must(vemo_sync_core::pull::apply_pull_changes_with_tables(db, page(0, version++, false, moved),
                                                              "message_id", tables));
  }
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    auto p = page(update ? 0 : first, version++, update && flip, moved);
    first += 1000;
    state.ResumeTiming();
    must(vemo_sync_core::pull::apply_pull_changes_with_tables(db, p, "message_id", tables));
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullMessagePage)
    ->ArgNames({"counts", "update"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(40)  // the same rows in every variant: new rows make the table grow
    ->Unit(benchmark::kMillisecond);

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
