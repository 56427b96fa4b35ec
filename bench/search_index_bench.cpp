// The search indexer at mailbox scale: a full build of the index over 10,000 threads of 3
// messages each, every subject, text and body sealed under its own row key. The figure is
// threads per second including opening the sealed fields, reducing the text and computing
// the blind tokens; the index's size per thread is reported beside it. Its anchor in the same
// run, BM_PlainFts5Build: FTS5's own tokenizer over the same threads' text in the clear,
// written 50 threads per transaction into the same store.
//
// At a real mailbox's size, BM_IndexAtScale: a store of 100,002 messages in 33,334 threads,
// indexed whole once, of which 10,000 threads are marked and indexed again per iteration (their
// old tokens replaced), as after a sync that changed them. Its anchor, BM_PlainFts5AtScale:
// a plain FTS5 table of every thread's clear text in the same store, the same 10,000 rows
// replaced 50 per transaction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_fixture.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/search_index/index.hpp"

namespace {

using vemo::local_mail::MailKeys;
using vemo::local_mail::testing::insert;
using vemo::local_mail::testing::MailKeyring;
using vemo::local_mail::testing::RowSealer;
using vemo_sync_core::SqlValue;
namespace index = vemo::search_index::index;

constexpr int kThreads = 10000;
constexpr int kPerThread = 3;
constexpr int kLargeThreads = 33334;  // 100,002 messages
constexpr int kReindexed = 10000;

template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// About 60 words of made-up prose per message, drawn from a vocabulary of 4,000 words of 4 to
// 11 letters, so a thread holds some 170 distinct words, as ordinary mail does.
std::string prose(int n) {
  std::string out;
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  for (int i = 0; i < 60; ++i) {
    x = x * 1103515245u + 12345u;
    std::uint32_t w = (x >> 8) % 4000;
    const int len = 4 + static_cast<int>(w % 8);
    for (int k = 0; k < len; ++k) {
      out += static_cast<char>('a' + (w % 26));
      w = w * 31 + 7;
    }
    out += ' ';
  }
  return out;
}

vemo_client::SecretBytes build(vemo_sync_core::SyncDb& db, int threads) {
  MailKeyring ring{{1}};
  vemo::local_mail::testing::create_mail_tables(db);
  auto done = db.with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
    for (int t = 0; t < threads; ++t) {
      const std::string tid = cat("t", std::to_string(t));
      const RowSealer ts(ring, 1, tid);
      insert(
          tx, "thread",
          {{"thread_id", tid}, {"thread_subject", ts.seal("thread_subject", cat("Plan ", tid))}});
      for (int m = 0; m < kPerThread; ++m) {
        const std::string mid = cat(tid, "-", std::to_string(m));
        const RowSealer ms(ring, 1, mid);
        const bool html = m == 1;
        const std::string text = prose(t * kPerThread + m);
        insert(
            tx, "message",
            {{"message_id", mid},
             {"message_thread_id", tid},
             {"message_subject", ms.seal("message_subject", cat("Re: Plan ", tid))},
             {html ? "message_body" : "message_text",
              ms.seal(html ? "message_body" : "message_text",
                      html ? cat("<html><head><title>x</title></head><p>", text, "</p>") : text)},
             {"message_is_html", html ? 1 : 0},
             {"message_status", "accepted"},
             {"message_sent", "2025-01-01T00:00:00.000Z"}});
      }
    }
    return {};
  });
  if (!done) throw std::runtime_error(done.error().to_string());
  return ring.opened({1}).at(1).clone();
}

// The store, built once and kept in the build folder (bench/fixtures).
struct Mailbox {
  Mailbox(const std::string& name, int threads)
      : kept(tarnwick_bench::kept_store(
            name, [threads](vemo_sync_core::SyncDb& db) { return build(db, threads); })) {}

  tarnwick_bench::KeptStore kept;
  MailKeys& keys = kept.keys;

  vemo_sync_core::SyncDb& db() { return *kept.db; }

  std::int64_t value(const std::string& sql) {
    auto r = db().query_one_values(sql, {});
    if (!r || !*r || !(**r)[0].as_integer()) throw std::runtime_error(sql);
    return *(**r)[0].as_integer();
  }
};

Mailbox& mailbox() {
  static Mailbox box("index-10k", kThreads);
  return box;
}

Mailbox& large_mailbox() {
  static Mailbox box("index-100k", kLargeThreads);
  return box;
}

// The threads an iteration at scale indexes again: three in every ten, spread over the store.
std::vector<int> reindexed() {
  std::vector<int> out;
  for (int t = 0; t < kLargeThreads && static_cast<int>(out.size()) < kReindexed; ++t) {
    if (t % 10 < 3) out.push_back(t);
  }
  return out;
}

// One full build per iteration: the key check is made stale first (every thread marked),
// then the index is built as the background run builds it (the next batch opened while the
// one before is written), or batch by batch with index_batch (batch_by_batch:1). with_reset:1
// also times the reset that drops the old index and marks every thread.
void BM_IndexFullBuild(benchmark::State& state) {
  Mailbox& box = mailbox();
  auto& db = box.db();
  const bool batch_by_batch = state.range(0) == 1;
  const bool with_reset = state.range(1) == 1;
  const auto key = vemo::search_index::tokens::IndexKey::derive(std::vector<std::uint8_t>(32, 5));
  for (auto _ : state) {
    // Dropping the old index is left out of the time, as the plain table's DROP is: with
    // the library's secure deletion it overwrites every freed page, about a second here.
    state.PauseTiming();
    (void)db.execute("DELETE FROM mail_search_meta");
    if (!with_reset) {
      if (auto opened = index::open(db, key); !opened) {
        state.SkipWithError(opened.error().to_string().c_str());
        return;
      }
    }
    state.ResumeTiming();
    if (with_reset) {
      if (auto opened = index::open(db, key); !opened) {
        state.SkipWithError(opened.error().to_string().c_str());
        return;
      }
    }
    if (!batch_by_batch) {
      auto n = index::index_all(db, key, [&box]() -> std::optional<MailKeys> {
        return vemo::local_mail::copy_mail_keys(box.keys);
      });
      if (!n) {
        state.SkipWithError(n.error().to_string().c_str());
        return;
      }
      continue;
    }
    for (;;) {
      auto n = index::index_batch(db, key, box.keys, std::nullopt);
      if (!n) {
        state.SkipWithError(n.error().to_string().c_str());
        return;
      }
      if (*n == 0) break;
    }
  }
  state.counters["threads_per_s"] = benchmark::Counter(
      static_cast<double>(kThreads), benchmark::Counter::kIsIterationInvariantRate);
  (void)db.query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {});
  const std::int64_t page = box.value("PRAGMA page_size");
  const std::int64_t pages = box.value(
      "SELECT count(*) FROM dbstat WHERE name LIKE 'mail_search%' OR name LIKE "
      "'sqlite_autoindex_mail_search%'");
  state.counters["index_bytes_per_thread"] = static_cast<double>(pages * page) / kThreads;
}
BENCHMARK(BM_IndexFullBuild)
    ->ArgNames({"batch_by_batch", "with_reset"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_IndexAtScale(benchmark::State& state) {
  Mailbox& box = large_mailbox();
  auto& db = box.db();
  const auto key = vemo::search_index::tokens::IndexKey::derive(std::vector<std::uint8_t>(32, 5));
  const auto keys = [&box]() -> std::optional<MailKeys> {
    return vemo::local_mail::copy_mail_keys(box.keys);
  };
  // The whole index, built once under this key (kept with the store when it is current).
  if (auto opened = index::open(db, key); !opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  if (auto n = index::index_all(db, key, keys); !n) {
    state.SkipWithError(n.error().to_string().c_str());
    return;
  }
  const auto threads = reindexed();
  for (auto _ : state) {
    state.PauseTiming();
    auto marked =
        db.with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
          for (int t : threads) {
            auto r = tx.run(
                "INSERT INTO mail_search_dirty (thread_id, gen) VALUES (?, 1)\n"
                "     ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1",
                {SqlValue(cat("t", std::to_string(t)))});
            if (!r) return std::unexpected(std::move(r.error()));
          }
          return {};
        });
    state.ResumeTiming();
    if (!marked) {
      state.SkipWithError(marked.error().to_string().c_str());
      return;
    }
    if (auto opened = index::open(db, key); !opened) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    auto n = index::index_all(db, key, keys);
    if (!n || *n != threads.size()) {
      state.SkipWithError(n ? "not every marked thread was indexed"
                            : n.error().to_string().c_str());
      return;
    }
  }
  state.counters["threads_per_s"] = benchmark::Counter(
      static_cast<double>(kReindexed), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexAtScale)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same threads' subjects and texts (the HTML bodies as their text) in the clear.
std::vector<std::string> plain_threads(int threads = kThreads) {
  std::vector<std::string> out;
  out.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    const std::string tid = cat("t", std::to_string(t));
    std::string text = cat("Plan ", tid);
    for (int m = 0; m < kPerThread; ++m) {
      text += cat("\nRe: Plan ", tid, "\n", prose(t * kPerThread + m));
    }
    out.push_back(std::move(text));
  }
  return out;
}

void BM_PlainFts5Build(benchmark::State& state) {
  Mailbox& box = mailbox();
  auto& db = box.db();
  const auto texts = plain_threads();
  for (auto _ : state) {
    state.PauseTiming();
    (void)db.execute("DROP TABLE IF EXISTS plain_fts");
    (void)db.execute("CREATE VIRTUAL TABLE plain_fts USING fts5(body)");
    state.ResumeTiming();
    for (int start = 0; start < kThreads; start += 50) {
      auto done =
          db.with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
            for (int t = start; t < std::min(kThreads, start + 50); ++t) {
              auto r = tx.run("INSERT INTO plain_fts (rowid, body) VALUES (?, ?)",
                              {SqlValue(std::int64_t{t + 1}), SqlValue(texts[t])});
              if (!r) return std::unexpected(std::move(r.error()));
            }
            return {};
          });
      if (!done) {
        state.SkipWithError(done.error().to_string().c_str());
        return;
      }
    }
  }
  state.counters["threads_per_s"] = benchmark::Counter(
      static_cast<double>(kThreads), benchmark::Counter::kIsIterationInvariantRate);
  (void)db.execute("DROP TABLE IF EXISTS plain_fts");
}
BENCHMARK(BM_PlainFts5Build)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Writes rows [begin, end) of `order` (thread numbers) into the plain table, 50 per
// transaction, each row's old text deleted first when `replace` is set.
vemo_sync_core::Result<void> plain_write(vemo_sync_core::SyncDb& db,
                                         const std::vector<std::string>& texts,
                                         const std::vector<int>& order, bool replace) {
  for (std::size_t start = 0; start < order.size(); start += 50) {
    auto done =
        db.with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
          for (std::size_t i = start; i < std::min(order.size(), start + 50); ++i) {
            const SqlValue rowid(std::int64_t{order[i] + 1});
            if (replace) {
              auto d = tx.run("DELETE FROM plain_fts WHERE rowid = ?", {rowid});
              if (!d) return std::unexpected(std::move(d.error()));
            }
            auto r = tx.run("INSERT INTO plain_fts (rowid, body) VALUES (?, ?)",
                            {rowid, SqlValue(texts[order[i]])});
            if (!r) return std::unexpected(std::move(r.error()));
          }
          return {};
        });
    if (!done) return done;
  }
  return {};
}

void BM_PlainFts5AtScale(benchmark::State& state) {
  Mailbox& box = large_mailbox();
  auto& db = box.db();
  const auto texts = plain_threads(kLargeThreads);
  std::vector<int> all(kLargeThreads);
  for (int t = 0; t < kLargeThreads; ++t) all[t] = t;
  (void)db.execute("DROP TABLE IF EXISTS plain_fts");
  (void)db.execute("CREATE VIRTUAL TABLE plain_fts USING fts5(body)");
  if (auto filled = plain_write(db, texts, all, false); !filled) {
    state.SkipWithError(filled.error().to_string().c_str());
    return;
  }
  const auto threads = reindexed();
  for (auto _ : state) {
    if (auto done = plain_write(db, texts, threads, true); !done) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
  }
  state.counters["threads_per_s"] = benchmark::Counter(
      static_cast<double>(kReindexed), benchmark::Counter::kIsIterationInvariantRate);
  (void)db.execute("DROP TABLE IF EXISTS plain_fts");
}
BENCHMARK(BM_PlainFts5AtScale)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
