// Searching a mailbox of 100,000 messages (20,000 threads of 5), every subject and message
// text sealed under its own row key: a selective term with the index caught up, a tag
// filter given by name, the tag listing with its counts, and the same term with 10,000
// threads still waiting to be indexed. Beside each, its anchor in the same run: plain
// SQLite and FTS5 over the same rows kept in the clear (BM_Plain*). The store is built once
// and kept in the build folder (bench/fixtures).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_fixture.hpp"
#include "src/vemo/local_mail/search.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/search_index/index.hpp"

namespace {

using vemo::local_mail::MailKeys;
using vemo::local_mail::testing::insert;
using vemo::local_mail::testing::MailKeyring;
using vemo::local_mail::testing::RowSealer;
using vemo_sync_core::SqlValue;
namespace find = vemo::local_mail::find;
namespace search = vemo::local_mail::search;
namespace tags = vemo::local_mail::tags;
namespace index = vemo::search_index::index;
using vemo::search_index::tokens::IndexKey;
using vemo_sync_core::Row;

constexpr int kThreads = 20000;
constexpr int kPerThread = 5;  // 100,000 messages
constexpr int kSelectiveEvery = 2000;  // 10 threads hold the selective word
constexpr int kBehind = 10000;

template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string stamp(int n) {
  return cat("2024-01-01T", std::to_string(10 + (n / 3600000) % 14), ":",
             std::to_string(10 + (n / 60000) % 50), ":", std::to_string(10 + (n / 1000) % 50), ".",
             std::to_string(100 + n % 900), "Z");
}

std::vector<std::uint8_t> material() { return std::vector<std::uint8_t>(32, 3); }

// The clear copies the anchors read: each thread's subject and texts in an FTS5 table
// (rowid: the thread's rowid) and the tag names.
constexpr std::string_view kPlainTables[] = {
    "CREATE VIRTUAL TABLE plain_fts USING fts5(body)",
    "CREATE TABLE plain_tag (tag_id TEXT PRIMARY KEY, name TEXT)",
    "CREATE TABLE plain_message (message_id TEXT PRIMARY KEY, thread_id TEXT, subject TEXT, "
    "body TEXT)",
    "CREATE INDEX plain_message_thread ON plain_message (thread_id)",
};

vemo_client::SecretBytes build(vemo_sync_core::SyncDb& db, int threads) {
  MailKeyring ring{{1}};
  vemo::local_mail::testing::create_mail_tables(db);
  for (auto sql : kPlainTables) {
    if (!db.execute(sql)) throw std::runtime_error(std::string(sql));
  }
  (void)db.execute("BEGIN");
  for (int c = 0; c < 500; ++c) {
    insert(db, "contact",
           {{"contact_id", cat("c", std::to_string(c))},
            {"contact_email", cat("c", std::to_string(c), "@example.org")},
            {"contact_name", cat("Contact ", std::to_string(c))}});
  }
  for (int g = 0; g < 10; ++g) {
    const std::string id = cat("g", std::to_string(g));
    const std::string name = g == 0 ? "Work" : cat("Tag ", id);
    RowSealer s(ring, 1, id);
    insert(db, "tag", {{"tag_id", id}, {"tag_name", s.seal("tag_name", name)}});
    insert(db, "plain_tag", {{"tag_id", id}, {"name", name}});
  }
  for (int t = 0; t < threads; ++t) {
    const std::string id = cat("t", std::to_string(t));
    const std::string subject = cat("The plan ", id);
    RowSealer s(ring, 1, id);
    insert(db, "thread",
           {{"thread_id", id},
            {"thread_subject", s.seal("thread_subject", subject)},
            {"thread_created", stamp(t * 10)},
            {"thread_updated", stamp(t * 10)}});
    insert(db, "thread_tag",
           {{"thread_tag_id", cat("tt", id)},
            {"thread_tag_thread_id", id},
            {"thread_tag_tag_id", cat("g", std::to_string(t % 10))},
            {"thread_tag_removed", 0}});
    std::string all = subject;
    for (int m = 0; m < kPerThread; ++m) {
      const std::string mid = cat(id, "m", std::to_string(m));
      RowSealer ms(ring, 1, mid);
      const std::string text =
          cat("Hello, here are the notes from the meeting about the budget and the schedule ",
              t % kSelectiveEvery == 0 && m == 0 ? "quarterly " : "", "for message ", mid);
      insert(db, "message",
             {{"message_id", mid},
              {"message_thread_id", id},
              {"message_subject", ms.seal("message_subject", "Re: the plan")},
              {"message_text", ms.seal("message_text", text)},
              {"message_status", "accepted"},
              {"message_sent", stamp(t * 10 + m)}});
      insert(db, "message_participant",
             {{"message_participant_id", cat("f", mid)},
              {"message_participant_message_id", mid},
              {"message_participant_entity_id", cat("c", std::to_string((t + m) % 500))},
              {"message_participant_entity_type", "contact"},
              {"message_participant_role", "from"}});
      insert(db, "plain_message",
             {{"message_id", mid}, {"thread_id", id}, {"subject", "Re: the plan"}, {"body", text}});
      all += "\n";
      all += text;
    }
    (void)db.run(
        "INSERT INTO plain_fts (rowid, body) SELECT rowid, ? FROM thread WHERE thread_id = ?",
        {SqlValue(all), SqlValue(id)});
  }
  (void)db.execute("COMMIT");
  return ring.opened({1}).at(1).clone();
}

struct Mailbox {
  explicit Mailbox(const std::string& name = "search-100k", int threads = kThreads)
      : kept(tarnwick_bench::kept_store(
            name, [threads](vemo_sync_core::SyncDb& db) { return build(db, threads); })) {
    if (!index::open(db, key)) throw std::runtime_error("index open");
    catch_up();
    (void)db.query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {});
  }

  tarnwick_bench::KeptStore kept;
  vemo_sync_core::SyncDb& db = *kept.db;
  MailKeys& keys = kept.keys;
  IndexKey key = IndexKey::derive(material());
  vemo::SharedTagNames names;

  void catch_up() {
    for (;;) {
      auto n = index::index_batch(db, key, keys, std::nullopt);
      if (!n) throw std::runtime_error(n.error().to_string());
      if (*n == 0) break;
    }
  }

  // Marks the newest threads dirty, as a large pull from the hub would.
  void fall_behind(int threads) {
    (void)db.run(
        "INSERT INTO mail_search_dirty (thread_id, gen)\n"
        "  SELECT thread_id, 1 FROM thread ORDER BY thread_updated DESC LIMIT ?\n"
        "  ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1",
        {SqlValue(std::int64_t{threads})});
  }

  std::size_t search(search::SearchQuery q) {
    if (!q.tag.empty()) {
      auto listed = tags::named_tags(db, keys, names);
      if (!listed) throw std::runtime_error(listed.error().to_string());
      q.tag_ids = tags::tag_ids_by_name(q.tag, *listed);
    }
    auto found = find::search(db, key, keys, q, 0, find::kResultsPerPage,
                              std::chrono::steady_clock::now() + find::kIndexingBudget);
    if (!found) throw std::runtime_error(found.error().to_string());
    return found->size();
  }
};

Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

void BM_SearchSelectiveTermIndexed(benchmark::State& state) {
  auto& box = mailbox();
  search::SearchQuery q;
  q.term = "quarterly";
  for (auto _ : state) {
    if (box.search(q) != kThreads / kSelectiveEvery) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
}
BENCHMARK(BM_SearchSelectiveTermIndexed)->Unit(benchmark::kMillisecond);

void BM_SearchTagFilter(benchmark::State& state) {
  auto& box = mailbox();
  search::SearchQuery q;
  q.tag = {"  WORK "};
  for (auto _ : state) {
    if (box.search(q) != find::kResultsPerPage) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
}
BENCHMARK(BM_SearchTagFilter)->Unit(benchmark::kMillisecond);

void BM_SearchTermWithTagFilter(benchmark::State& state) {
  auto& box = mailbox();
  search::SearchQuery q;
  q.term = "quarterly";
  q.tag = {"work"};
  for (auto _ : state) {
    if (box.search(q) != kThreads / kSelectiveEvery) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
}
BENCHMARK(BM_SearchTermWithTagFilter)->Unit(benchmark::kMillisecond);

// The tag listing with its thread counts (names opened once, then from the cache). The
// first listing on a store makes the maintained counts from its rows: done before timing.
void BM_TagListing(benchmark::State& state) {
  auto& box = mailbox();
  (void)tags::tags(box.db, box.keys, box.names);
  for (auto _ : state) {
    auto listed = tags::tags(box.db, box.keys, box.names);
    if (!listed || listed->size() != 10 || listed->front().count != kThreads / 10) {
      state.SkipWithError("unexpected listing");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_TagListing)->Unit(benchmark::kMillisecond);

std::vector<Row> plain_rows(vemo_sync_core::SyncDb& db, std::string_view sql,
                            const vemo_sync_core::Params& params = {}) {
  auto rows = db.query_all_values(sql, params);
  if (!rows) throw std::runtime_error(rows.error().to_string());
  return std::move(*rows);
}

// The 20 newest listed threads of a condition, read with their messages in the clear.
constexpr std::string_view kPlainPage =
    "SELECT t.thread_id FROM thread t\n"
    "  WHERE t.thread_deleted IS NULL AND EXISTS (SELECT 1 FROM message m\n"
    "    WHERE m.message_thread_id = t.thread_id AND m.message_deleted IS NULL\n"
    "    AND m.message_status IN ('accepted', 'sent', 'draft', 'error')) AND ";

std::size_t plain_page(vemo_sync_core::SyncDb& db, const std::string& condition,
                       const vemo_sync_core::Params& params) {
  auto threads = plain_rows(
      db, cat(kPlainPage, condition, "\n  ORDER BY t.thread_updated DESC, t.thread_id LIMIT 20"),
      params);
  for (const auto& t : threads) {
    benchmark::DoNotOptimize(
        plain_rows(db, "SELECT subject, body FROM plain_message WHERE thread_id = ?", {t[0]}));
  }
  return threads.size();
}

// Anchor of BM_SearchSelectiveTermIndexed and BM_SearchIndex10kBehind: FTS5 over the same
// threads' text in the clear.
void BM_PlainTermFts5(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    if (plain_page(box.db,
                   "t.rowid IN (SELECT rowid FROM plain_fts WHERE plain_fts MATCH 'quarterly*')",
                   {}) != kThreads / kSelectiveEvery) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
}
BENCHMARK(BM_PlainTermFts5)->Unit(benchmark::kMillisecond);

// Anchor of BM_SearchTagFilter: the tag found by its clear name, its threads' page.
void BM_PlainTagFilter(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    auto tag = plain_rows(box.db, "SELECT tag_id FROM plain_tag WHERE lower(trim(name)) = 'work'");
    if (tag.size() != 1 ||
        plain_page(box.db,
                   "t.thread_id IN (SELECT tt.thread_tag_thread_id FROM thread_tag tt\n"
                   "  WHERE tt.thread_tag_tag_id = ? AND tt.thread_tag_removed = 0)",
                   {tag[0][0]}) != find::kResultsPerPage) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
}
BENCHMARK(BM_PlainTagFilter)->Unit(benchmark::kMillisecond);

// Anchor of BM_TagListing: the clear names and the same counts in one statement.
void BM_PlainTagListing(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    auto rows = plain_rows(
        box.db,
        "SELECT g.tag_id, g.name, count(DISTINCT tt.thread_tag_thread_id) FROM plain_tag g\n"
        "  LEFT JOIN thread_tag tt ON tt.thread_tag_tag_id = g.tag_id AND tt.thread_tag_removed = "
        "0\n"
        "  AND tt.thread_tag_thread_id IN (SELECT t.thread_id FROM thread t WHERE\n"
        "    t.thread_deleted IS NULL AND EXISTS (SELECT 1 FROM message m\n"
        "    WHERE m.message_thread_id = t.thread_id AND m.message_deleted IS NULL\n"
        "    AND m.message_status IN ('accepted', 'sent', 'draft', 'error')))\n"
        "  GROUP BY g.tag_id ORDER BY lower(g.name), g.tag_id");
    if (rows.size() != 10) {
      state.SkipWithError("unexpected listing");
      break;
    }
  }
}
BENCHMARK(BM_PlainTagListing)->Unit(benchmark::kMillisecond);

// Each iteration starts 10,000 threads behind; the search, given its usual 2-second budget,
// answers over the threads still dirty, and must find `expected` threads. The index is
// caught up again outside the timing.
void search_behind(benchmark::State& state, Mailbox& box, std::size_t expected) {
  search::SearchQuery q;
  q.term = "quarterly";
  for (auto _ : state) {
    state.PauseTiming();
    box.fall_behind(kBehind);
    state.ResumeTiming();
    if (box.search(q) != expected) {
      state.SkipWithError("unexpected result");
      break;
    }
    state.PauseTiming();
    box.catch_up();
    state.ResumeTiming();
  }
}

void BM_SearchIndex10kBehind(benchmark::State& state) {
  search_behind(state, mailbox(), kThreads / kSelectiveEvery);
}
BENCHMARK(BM_SearchIndex10kBehind)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 10,000 threads behind in a mailbox of 1,000,000 messages (200,000 threads, kept
// as "search-1m"): the newest 10,000 still dirty hold 5 of the term's threads, and the
// answer's other 15 come from the index further down the listing.
void BM_SearchIndex10kBehind1M(benchmark::State& state) {
  static Mailbox box("search-1m", kThreads * 10);
  search_behind(state, box, find::kResultsPerPage);
}
BENCHMARK(BM_SearchIndex10kBehind1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
