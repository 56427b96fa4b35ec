// Reads of a whole mailbox at 100,000 and 1,000,000 messages (5 per thread), each beside the
// plain SQLite statements it answers for, on the same rows in the same run:
//   - "mail_local_thread_count" per view, against the view's plain COUNT statement;
//   - "mail_local_stats" warm and on its first read (counts made from the rows), against
//     the plain statements that define its numbers;
//   - one inbox page of 20 threads with every field sealed, made on the blocking pool as the
//     command makes it (and on a thread with no pool to help), against the listing statement
//     alone and against the same page without keys;
//   - "mail_local_tags", ten tags each on a tenth of the threads, names sealed, against the
//     plain statement of the same tags and counts;
//   - a first sync of 100,000 messages into an empty store through the engine's page
//     writer: with the statistics' counts kept all along, as the sync service runs it (no
//     counts during the pull, made once after it), against the pull with no counts at all,
//     also taken turn about in one loop (whole syncs, and page by page) for a ratio that
//     holds on a busy machine.
// The stores are built once into fixtures/ beside this program and kept between runs (a
// million-message store takes a while); the sealed fields of the newest threads are sealed
// again at each start under this run's mail key. Thread times spread over about two
// years back from the build, so about 1% of the threads lie in the inbox.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "src/lib/runtime.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/stats.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/local_mail/view_commands.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace {

using vemo::local_mail::MailKeys;
using vemo::local_mail::testing::MailKeyring;
using vemo::local_mail::testing::RowSealer;
using vemo_sync_core::SqlValue;
namespace cmd = vemo::local_mail::commands;
namespace rows = vemo::local_mail::rows;
namespace stats = vemo::local_mail::stats;
namespace tags = vemo::local_mail::tags;
using tarnwick_bench::thread_seconds;

constexpr int kPerThread = 5;
constexpr int kSealedThreads = 200;  // the newest, which the inbox page reads
constexpr int kTags = 10;

template <typename R>
void must(const R& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

std::string cat(std::string a, const std::string& b) { return a.append(b); }

std::filesystem::path fixture_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fixtures";
}

// The bulk of the rows by SQL (their fields hold short filler, not sealed text): threads
// t0.. newest first, 5 messages each with a sender and a recipient, an attachment on every
// fifth message, 2,000 contacts; 1 in 10 messages held for review, 1 in 50 deleted, 1 in
// 100 threads deleted, 1 in 7 done, 1 in 11 pinned.
void build(vemo_sync_core::SyncDb& db, int messages) {
  vemo::local_mail::testing::create_mail_tables(db);
  const std::string threads = std::to_string(messages / kPerThread - 1);
  const std::string last = std::to_string(messages - 1);
  const std::string links = std::to_string(messages / kPerThread - 1);
  const std::string spacing = std::to_string(60'000'000 / (messages / kPerThread));
  must(db.execute_batch(
      "BEGIN;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      threads +
      ")\n"
      "INSERT INTO thread (thread_id, thread_subject, thread_done, thread_pinned,\n"
      "  thread_created, thread_updated, thread_deleted, thread_profile_id)\n"
      "SELECT 't' || i, 'subject ' || i, i % 7 = 3, i % 11 = 5,\n"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * " +
      spacing +
      " + 86400) || ' seconds'),\n"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * " +
      spacing +
      ") || ' seconds'),\n"
      "  CASE WHEN i % 100 = 99 THEN '2024-01-01T00:00:00.000Z' END, 'p1' FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      last +
      ")\n"
      "INSERT INTO message (message_id, message_thread_id, message_subject, message_body,\n"
      "  message_text, message_status, message_new, message_sent, message_updated,\n"
      "  message_deleted, message_is_html)\n"
      "SELECT 't' || (i / 5) || 'm' || (i % 5), 't' || (i / 5), 'subject', 'body', 'text',\n"
      "  CASE i % 10 WHEN 0 THEN 'review' WHEN 1 THEN 'sent' WHEN 2 THEN 'draft' ELSE "
      "'accepted' END,\n"
      "  i % 2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((i / 5) * " +
      spacing +
      " + 5 - i % 5) || ' seconds'),\n"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((i / 5) * " +
      spacing +
      " + 5 - i % 5) || ' seconds'),\n"
      "  CASE WHEN i % 50 = 49 THEN '2024-01-01T00:00:00.000Z' END, 1 FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      last +
      ")\n"
      "INSERT INTO message_participant (message_participant_id, message_participant_message_id,\n"
      "  message_participant_entity_id, message_participant_entity_type, "
      "message_participant_role)\n"
      "SELECT 'f' || i, 't' || (i / 5) || 'm' || (i % 5), 'c' || (i % 2000), 'contact', 'from' "
      "FROM n\n"
      "UNION ALL SELECT 'r' || i, 't' || (i / 5) || 'm' || (i % 5), 'p1', 'profile', 'to' FROM "
      "n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      links +
      ")\n"
      "INSERT INTO attachment (attachment_id, attachment_filename, attachment_mimeType,\n"
      "  attachment_bytes, attachment_key_version)\n"
      "SELECT 'a' || i, 'file', 'application/pdf', 123456, 1 FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      links +
      ")\n"
      "INSERT INTO message_attachment (message_attachment_id, message_attachment_message_id,\n"
      "  message_attachment_attachment_id) SELECT 'l' || i, 't' || i || 'm0', 'a' || i FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)\n"
      "INSERT INTO contact (contact_id, contact_profile_id, contact_email, contact_name,\n"
      "  contact_status, contact_created)\n"
      "SELECT 'c' || i, 'p1', 'person' || i || '@example.com', 'Person ' || i,\n"
      "  CASE i % 3 WHEN 0 THEN 'accepted' WHEN 1 THEN 'rejected' END, printf('%05d', i) FROM "
      "n;\n"
      "INSERT INTO profile (profile_id, profile_email, profile_name, profile_created)\n"
      "  VALUES ('p1', 'me@example.org', 'Me', '1');\n"
      "COMMIT;\n"));
  must(db.query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {}));
}

struct Mailbox {
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db;
  MailKeyring ring{{1}};
  MailKeys keys = ring.opened({1});

  explicit Mailbox(int messages) {
    std::filesystem::create_directories(fixture_dir());
    const auto path = fixture_dir() / ("mailbox-" + std::to_string(messages) + ".sqlite");
    const auto ready = fixture_dir() / ("mailbox-" + std::to_string(messages) + ".ready");
    if (!std::filesystem::exists(ready)) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path.string() + suffix);
      }
      auto opened = vemo_sync_sqlite::open_sync_db(path.string());
      must(opened);
      build(**opened, messages);
      std::ofstream(ready.string()) << "built\n";
    }
    auto opened = vemo_sync_sqlite::open_sync_db(path.string());
    must(opened);
    db = std::move(*opened);
    tag_threads(messages / kPerThread);
    seal_newest();
    // Made once here when missing, as the first count or statistics read would.
    must(stats::ensure_counts(*db));
    must(vemo::ensure_stats_index(*db));
    must(db->query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {}));
  }

  // Ten tags, thread i carrying tag g(i % 10), added once to a store that has none (stores
  // built before the tags were part of the fixture).
  void tag_threads(int threads) {
    auto present = db->query_one_values("SELECT COUNT(*) FROM tag", {});
    must(present);
    if (*present && *(**present)[0].as_integer() > 0) return;
    must(db->execute_batch(
        "BEGIN;\n"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kTags - 1) +
        ")\n"
        "INSERT INTO tag (tag_id, tag_name, tag_color, tag_created)\n"
        "  SELECT 'g' || i, 'name', '#7fb0e0', '2024-01-01T00:00:00.000Z' FROM n;\n"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(threads - 1) +
        ")\n"
        "INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, thread_tag_tag_id,\n"
        "  thread_tag_removed, thread_tag_created)\n"
        "  SELECT 'tt' || i, 't' || i, 'g' || (i % " +
        std::to_string(kTags) +
        "), 0, '2024-01-01T00:00:00.000Z' FROM n;\n"
        "COMMIT;\n"));
  }

  // The newest threads' subjects and their messages' fields, and the tag names, under
  // this run's key.
  void seal_newest() {
    must(db->execute("BEGIN"));
    for (int g = 0; g < kTags; ++g) {
      const std::string id = cat("g", std::to_string(g));
      RowSealer s(ring, 1, id);
      must(db->run("UPDATE tag SET tag_name = ? WHERE tag_id = ?",
                   {SqlValue(s.seal("tag_name", cat("Tag ", id))), SqlValue(id)}));
    }
    for (int t = 0; t < kSealedThreads; ++t) {
      const std::string id = cat("t", std::to_string(t));
      RowSealer ts(ring, 1, id);
      must(db->run("UPDATE thread SET thread_subject = ? WHERE thread_id = ?",
                   {SqlValue(ts.seal("thread_subject", cat("The plan ", id))), SqlValue(id)}));
      for (int m = 0; m < kPerThread; ++m) {
        const std::string mid = cat(id, cat("m", std::to_string(m)));
        RowSealer s(ring, 1, mid);
        const std::string body(2000, 'b');
        must(db->run(
            "UPDATE message SET message_subject = ?, message_body = ?, message_text = ?,\n"
            "  message_quote = ?, message_headers = ?, message_sender_auth = ? WHERE "
            "message_id = ?",
            {SqlValue(s.seal("message_subject", cat("Re: the plan ", mid))),
             SqlValue(s.seal("message_body", cat("<p>", cat(body, "</p>")))),
             SqlValue(s.seal("message_text", body)), SqlValue(s.seal("message_quote", "> earlier")),
             SqlValue(s.seal("message_headers", "Received: x\nX-Y: z")),
             SqlValue(s.seal("message_sender_auth", R"({"spf":"pass","dkim":"pass"})")),
             SqlValue(mid)}));
      }
      const std::string a = cat("a", std::to_string(t));
      RowSealer fs(ring, 1, a);
      must(
          db->run("UPDATE attachment SET attachment_filename = ?, attachment_ack = ? WHERE "
                  "attachment_id = ?",
                  {SqlValue(fs.field("attachment_filename", "report.pdf")), SqlValue(fs.wrapped()),
                   SqlValue(a)}));
    }
    must(db->execute("COMMIT"));
  }
};

Mailbox& mailbox(int messages) {
  static std::map<int, std::unique_ptr<Mailbox>> boxes;
  auto& box = boxes[messages];
  if (!box) box = std::make_unique<Mailbox>(messages);
  return *box;
}

int messages_of(const benchmark::State& state, int arg) {
  return static_cast<int>(state.range(arg));
}

// --- "mail_local_thread_count" --------------------------------------------------------

void BM_ThreadCount(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 1));
  const auto view = static_cast<rows::View>(state.range(0));
  for (auto _ : state) {
    auto n = cmd::thread_count_work(*box.db, view);
    if (!n) {
      state.SkipWithError(n.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ThreadCount)
    ->ArgNames({"view", "messages"})
    ->ArgsProduct({{0, 1, 2}, {100'000, 1'000'000}})
    ->Unit(benchmark::kMillisecond);

// The anchor: the view's plain COUNT statement over the same rows.
void BM_ThreadCountPlain(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 1));
  const auto view = static_cast<rows::View>(state.range(0));
  const std::string cutoff = vemo::local_mail::archive_cutoff();
  for (auto _ : state) {
    auto n = rows::thread_count(*box.db, view, cutoff);
    if (!n) {
      state.SkipWithError(n.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ThreadCountPlain)
    ->ArgNames({"view", "messages"})
    ->ArgsProduct({{0, 1, 2}, {100'000, 1'000'000}})
    ->Unit(benchmark::kMillisecond);

// --- "mail_local_stats" ----------------------------------------------------------------

void BM_Stats(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  for (auto _ : state) {
    auto r = stats::snapshot(*box.db, vemo::local_mail::archive_cutoff());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Stats)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The anchor: the plain statements that define the statistics' numbers, one after another.
void BM_StatsPlain(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  const std::string live =
      "m.message_deleted IS NULL AND EXISTS (SELECT 1 FROM thread lt WHERE lt.thread_id = "
      "m.message_thread_id AND lt.thread_deleted IS NULL)";
  const std::string statements[] = {
      "SELECT m.message_status, COUNT(*) FROM message m WHERE " + live +
          " GROUP BY m.message_status",
      "SELECT MIN(m.message_sent), MAX(m.message_sent) FROM message m WHERE " + live,
      "SELECT COUNT(*) FROM thread WHERE thread_deleted IS NULL",
      "SELECT COUNT(DISTINCT a.attachment_id) FROM message m CROSS JOIN message_attachment ma ON "
      "ma.message_attachment_message_id = m.message_id JOIN attachment a ON a.attachment_id = "
      "ma.message_attachment_attachment_id WHERE " +
          live,
      "SELECT COUNT(*) FROM profile WHERE profile_deleted IS NULL",
      "SELECT COUNT(*) FROM contact WHERE contact_deleted IS NULL",
      "SELECT COUNT(*) FROM domain WHERE domain_deleted IS NULL",
      "SELECT COUNT(DISTINCT mp.message_participant_entity_id) FROM message m JOIN "
      "message_participant mp ON mp.message_participant_message_id = m.message_id WHERE "
      "m.message_status = 'review' AND mp.message_participant_role = 'from' AND " +
          live,
  };
  for (auto _ : state) {
    const std::string cutoff = vemo::local_mail::archive_cutoff();
    for (const auto& sql : statements) {
      auto r = box.db->query_all_values(sql, {});
      benchmark::DoNotOptimize(r);
    }
    for (auto view : {rows::View::Inbox, rows::View::Pinned, rows::View::Archive}) {
      auto n = rows::thread_count(*box.db, view, cutoff);
      benchmark::DoNotOptimize(n);
    }
  }
}
BENCHMARK(BM_StatsPlain)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The first read of a store without the maintained counts (an existing store after an
// update, or after the owner reset): they are made from its rows, once.
void BM_StatsFirstRead(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  for (auto _ : state) {
    state.PauseTiming();
    must(stats::drop_counts(*box.db));
    must(box.db->query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {}));
    state.ResumeTiming();
    auto r = stats::snapshot(*box.db, vemo::local_mail::archive_cutoff());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatsFirstRead)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// --- "mail_local_threads", inbox page 1 of 20 -----------------------------------------

// The shell's runtime with its default pool, on which the commands' store work runs.
app_lib::Runtime& runtime() {
  static app_lib::Runtime rt;
  return rt;
}

// Runs `work` as a command's store work runs: as a job on the runtime's blocking pool.
template <class Work>
auto on_pool(Work work) {
  using R = decltype(work());
  std::promise<R> done;
  auto answer = done.get_future();
  boost::asio::post(runtime().blocking_pool(), [&] {
    app_lib::Runtime* previous = app_lib::Runtime::enter(&runtime());
    done.set_value(work());
    app_lib::Runtime::enter(previous);
  });
  return answer.get();
}

// The page as the command makes it: on the blocking pool (pool 1), whose idle threads help
// open it, or on the bench's own thread with no pool to help (pool 0). Either way the page
// is made and dropped on one thread.
void BM_InboxPage(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 1));
  const bool with_keys = state.range(0) == 1;
  const bool pooled = state.range(2) == 1;
  const MailKeys none;
  auto page_ok = [&] {
    auto page = cmd::threads_work(*box.db, with_keys ? box.keys : none, rows::View::Inbox, 1, 20);
    benchmark::DoNotOptimize(page);
    return page && page->size() == 20;
  };
  for (auto _ : state) {
    if (!(pooled ? on_pool(page_ok) : page_ok())) {
      state.SkipWithError("page failed");
      break;
    }
  }
}
BENCHMARK(BM_InboxPage)
    ->ArgNames({"keys", "messages", "pool"})
    ->ArgsProduct({{1, 0}, {100'000, 1'000'000}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The anchor: the page's listing statement alone.
void BM_InboxPageListing(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  for (auto _ : state) {
    const auto cond = rows::view_condition(rows::View::Inbox, vemo::local_mail::archive_cutoff());
    auto listed = rows::listed_threads(*box.db, cond, 20, 0);
    if (!listed || listed->size() != 20) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_InboxPageListing)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// --- "mail_local_tags" -----------------------------------------------------------------

// The listing with its thread counts; the names are opened on the first read and come from
// the name cache after it, as in the running application.
void BM_TagListing(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  vemo::SharedTagNames names;
  for (auto _ : state) {
    auto listed = tags::tags(*box.db, box.keys, names);
    if (!listed || listed->size() != static_cast<std::size_t>(kTags) || !listed->front().name) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_TagListing)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The anchor: the live tags and their counts of listed threads in one plain statement (the
// names left sealed).
void BM_TagListingPlain(benchmark::State& state) {
  auto& box = mailbox(messages_of(state, 0));
  for (auto _ : state) {
    auto rows = box.db->query_all_values(
        "SELECT g.tag_id, g.tag_name, g.tag_color, g.tag_created,\n"
        "  count(DISTINCT tt.thread_tag_thread_id) FROM tag g\n"
        "  LEFT JOIN thread_tag tt ON tt.thread_tag_tag_id = g.tag_id AND tt.thread_tag_removed "
        "= 0\n"
        "  AND tt.thread_tag_thread_id IN (SELECT t.thread_id FROM thread t WHERE\n"
        "    t.thread_deleted IS NULL AND EXISTS (SELECT 1 FROM message m\n"
        "    WHERE m.message_thread_id = t.thread_id AND m.message_deleted IS NULL\n"
        "    AND m.message_status IN ('accepted', 'sent', 'draft', 'error')))\n"
        "  WHERE g.tag_deleted IS NULL GROUP BY g.tag_id ORDER BY g.tag_id",
        {});
    if (!rows || rows->size() != static_cast<std::size_t>(kTags)) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TagListingPlain)
    ->ArgNames({"messages"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// --- a first sync ----------------------------------------------------------------------

// Pages of 1,000 rows as the hub sends a snapshot: 20,000 threads, then 100,000 messages.
vemo_sync_core::ChangesPayload first_sync_page(bool threads, int first, std::int64_t version) {
  vemo_sync_core::ChangesPayload p;
  p.table = threads ? "thread" : "message";
  const std::vector<const char*> keys =
      threads ? std::vector<const char*>{"thread_id",     "thread_subject", "thread_done",
                                         "thread_pinned", "thread_updated", "deleted_at",
                                         "_lww_ts",       "sync_version"}
              : std::vector<const char*>{"message_id",   "message_thread_id", "message_status",
                                         "message_sent", "message_new",       "message_subject",
                                         "deleted_at",   "_lww_ts",           "sync_version"};
  for (const char* k : keys) p.keys.push_back(k);
  for (int i = first; i < first + 1000; ++i) {
    std::vector<nlohmann::json> rec;
    if (threads) {
      rec.push_back(cat("t", std::to_string(i)));
      rec.push_back(std::string(120, 's'));
      rec.push_back(i % 7 == 3 ? 1 : 0);
      rec.push_back(i % 11 == 5 ? 1 : 0);
      rec.push_back(i % 2 == 0 ? "2999-01-01T00:00:00.000Z" : "2020-01-01T00:00:00.000Z");
    } else {
      rec.push_back(cat("m", std::to_string(i)));
      rec.push_back(cat("t", std::to_string(i / kPerThread)));
      rec.push_back(i % 10 == 0 ? "review" : "accepted");
      rec.push_back("2024-05-01T00:00:00.000Z");
      rec.push_back(i % 2);
      rec.push_back(std::string(200, 's'));
    }
    rec.push_back(nullptr);
    rec.push_back(1700000000 + i);
    rec.push_back(version);
    p.recs.push_back(std::move(rec));
  }
  p.version = version;
  p.complete = false;
  return p;
}

// counts: 0 no statistics' counts at all (the anchor), 1 counts kept by their triggers
// through the pull, 2 as the sync service runs a first sync: none during it, made once
// after it.
constexpr int kFirstSyncRows = 120'000;

// One first sync into a fresh empty store: made (with its pages) on construction, run by
// run(), removed with the object, so a benchmark times run() alone.
class FirstSync {
 public:
  explicit FirstSync(std::int64_t counts) : counts_(counts), store_("first-sync-bench") {
    auto& db = store_.db();
    vemo::local_mail::testing::create_mail_tables(db);
    must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
    if (counts_ == 1) must(stats::ensure_counts(db));
    std::int64_t version = 1;
    for (int i = 0; i < 20'000; i += 1000) pages_.push_back(first_sync_page(true, i, version++));
    for (int i = 0; i < 100'000; i += 1000) {
      pages_.push_back(first_sync_page(false, i, version++));
    }
  }

  void run() {
    for (std::size_t i = 0; i < pages(); ++i) apply(i);
    finish();
  }

  // run() in its steps: every page applied in order, then the end of the sync.
  std::size_t pages() const { return pages_.size(); }
  void apply(std::size_t i) {
    static const std::vector<std::string> tables = [] {
      std::vector<std::string> names;
      for (const auto& t : vemo::SYNCED_TABLES) names.emplace_back(t.name);
      return names;
    }();
    const auto& page = pages_[i];
    must(vemo_sync_core::pull::apply_pull_changes_with_tables(
        store_.db(), page, page.table == "thread" ? "thread_id" : "message_id", tables));
  }
  void finish() {
    if (counts_ == 2) must(stats::ensure_counts(store_.db()));
  }

 private:
  std::int64_t counts_;
  tarnwick_test_support::TempSyncDb store_;
  std::vector<vemo_sync_core::ChangesPayload> pages_;
};

void BM_FirstSync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      FirstSync sync(state.range(0));
      state.ResumeTiming();
      sync.run();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFirstSyncRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstSync)
    ->ArgNames({"counts"})
    ->DenseRange(0, 2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// counts:0 and counts:2 taken turn about in every round (which goes first alternating), each
// on its own fresh store, so that both see the machine at the same moment. "ratio" is the
// median over the rounds of the time without counts over the time with them on the wall
// clock (the disk's waits and the count build's own reading threads included), which two
// separate runs cannot give on a busy machine (a round the machine disturbs moves the
// median little); "thread_ratio" is the same on the calling thread's own clock; the rows per
// second are each side's median round on the wall clock.
void BM_FirstSync_CountsVsNone(benchmark::State& state) {
  std::vector<double> none, counted, ratios, wall_ratios;
  bool none_first = false;
  for (auto _ : state) {
    none_first = !none_first;
    double took[3] = {}, wall[3] = {};
    for (const int counts : none_first ? std::array{0, 2} : std::array{2, 0}) {
      FirstSync sync(counts);
      const auto wall_start = std::chrono::steady_clock::now();
      const double start = thread_seconds();
      sync.run();
      took[counts] = thread_seconds() - start;
      wall[counts] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    }
    none.push_back(wall[0]);
    counted.push_back(wall[2]);
    ratios.push_back(took[2] > 0 ? took[0] / took[2] : 0);
    wall_ratios.push_back(wall[2] > 0 ? wall[0] / wall[2] : 0);
  }
  const double none_median = median(none), counted_median = median(counted);
  state.counters["ratio"] = median(wall_ratios);
  state.counters["thread_ratio"] = median(ratios);
  state.counters["rows_per_s_counts0"] = none_median > 0 ? kFirstSyncRows / none_median : 0;
  state.counters["rows_per_s_counts2"] = counted_median > 0 ? kFirstSyncRows / counted_median : 0;
}
BENCHMARK(BM_FirstSync_CountsVsNone)->Iterations(6)->Unit(benchmark::kMillisecond);

// The same two syncs taken turn about page by page (which goes first alternating from page
// to page), each on its own fresh store, the count build after the last page: whatever
// disturbs the machine for a while falls on both alike, which two whole syncs one after the
// other (seconds each) cannot promise. Timed on the wall clock: the count build reads on
// threads of its own, which the calling thread's clock would leave out. "ratio" and the rows
// per second as above.
void BM_FirstSync_CountsVsNoneByPage(benchmark::State& state) {
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::vector<double> none, counted, ratios;
  bool none_first = false;
  for (auto _ : state) {
    FirstSync plain(0), with_counts(2);
    double took[3] = {};
    for (std::size_t i = 0; i < plain.pages(); ++i) {
      none_first = !none_first;
      for (const int counts : none_first ? std::array{0, 2} : std::array{2, 0}) {
        const double start = now();
        (counts == 0 ? plain : with_counts).apply(i);
        took[counts] += now() - start;
      }
    }
    const double start = now();
    with_counts.finish();
    took[2] += now() - start;
    none.push_back(took[0]);
    counted.push_back(took[2]);
    ratios.push_back(took[2] > 0 ? took[0] / took[2] : 0);
  }
  const double none_median = median(none), counted_median = median(counted);
  state.counters["ratio"] = median(ratios);
  state.counters["rows_per_s_counts0"] = none_median > 0 ? kFirstSyncRows / none_median : 0;
  state.counters["rows_per_s_counts2"] = counted_median > 0 ? kFirstSyncRows / counted_median : 0;
}
BENCHMARK(BM_FirstSync_CountsVsNoneByPage)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
