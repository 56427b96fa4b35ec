// Searching a mailbox of 100,000 messages (20,000 threads of 5), every subject and message
// text sealed under its own row key: a selective term with the index caught up, a tag
// filter given by name, and the same term with 10,000 threads still waiting to be indexed
// (the search then spends its indexing budget first).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "src/vemo/local_mail/search.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/search_index/index.hpp"
#include "tests/support/temp_sync_db.hpp"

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

struct Mailbox {
  tarnwick_test_support::TempSyncDb store{"tags-search-bench"};
  MailKeyring ring{{1}};
  MailKeys keys = ring.opened({1});
  IndexKey key = IndexKey::derive(material());
  vemo::SharedTagNames names;

  Mailbox() {
    auto& db = store.db();
    vemo::local_mail::testing::create_mail_tables(db);
    (void)db.execute("BEGIN");
    for (int c = 0; c < 500; ++c) {
      insert(db, "contact", {{"contact_id", cat("c", std::to_string(c))},
                             {"contact_email", cat("c", std::to_string(c), "@example.org")},
                             {"contact_name", cat("Contact ", std::to_string(c))}});
    }
    for (int g = 0; g < 10; ++g) {
      const std::string id = cat("g", std::to_string(g));
      RowSealer s(ring, 1, id);
      insert(db, "tag", {{"tag_id", id},
                         {"tag_name", s.seal("tag_name", g == 0 ? "Work" : cat("Tag ", id))}});
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = cat("t", std::to_string(t));
      RowSealer s(ring, 1, id);
      insert(db, "thread", {{"thread_id", id},
                            {"thread_subject", s.seal("thread_subject", cat("The plan ", id))},
                            {"thread_created", stamp(t * 10)},
                            {"thread_updated", stamp(t * 10)}});
      insert(db, "thread_tag", {{"thread_tag_id", cat("tt", id)},
                                {"thread_tag_thread_id", id},
                                {"thread_tag_tag_id", cat("g", std::to_string(t % 10))},
                                {"thread_tag_removed", 0}});
      for (int m = 0; m < kPerThread; ++m) {
        const std::string mid = cat(id, "m", std::to_string(m));
        RowSealer ms(ring, 1, mid);
        const std::string text =
            cat("Hello, here are the notes from the meeting about the budget and the schedule ",
                t % kSelectiveEvery == 0 && m == 0 ? "quarterly " : "", "for message ", mid);
        insert(db, "message", {{"message_id", mid},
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
      }
    }
    (void)db.execute("COMMIT");
    if (!index::open(db, key)) throw std::runtime_error("index open");
    catch_up();
    (void)db.query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {});
  }

  void catch_up() {
    for (;;) {
      auto n = index::index_batch(store.db(), key, keys, std::nullopt);
      if (!n) throw std::runtime_error(n.error().to_string());
      if (*n == 0) break;
    }
  }

  // Marks the newest threads dirty, as a large pull from the hub would.
  void fall_behind(int threads) {
    (void)store.db().run(
        "INSERT INTO mail_search_dirty (thread_id, gen)\n"
        "  SELECT thread_id, 1 FROM thread ORDER BY thread_updated DESC LIMIT ?\n"
        "  ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1",
        {SqlValue(std::int64_t{threads})});
  }

  std::size_t search(search::SearchQuery q) {
    if (!q.tag.empty()) {
      auto listed = tags::named_tags(store.db(), keys, names);
      if (!listed) throw std::runtime_error(listed.error().to_string());
      q.tag_ids = tags::tag_ids_by_name(q.tag, *listed);
    }
    auto found = find::search(store.db(), key, keys, q, 0, find::kResultsPerPage,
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

// Each iteration starts 10,000 threads behind; the search indexes for its budget, then
// answers over the rest still dirty. The index is caught up again outside the timing.
void BM_SearchIndex10kBehind(benchmark::State& state) {
  auto& box = mailbox();
  search::SearchQuery q;
  q.term = "quarterly";
  for (auto _ : state) {
    state.PauseTiming();
    box.fall_behind(kBehind);
    state.ResumeTiming();
    if (box.search(q) != kThreads / kSelectiveEvery) {
      state.SkipWithError("unexpected result");
      break;
    }
    state.PauseTiming();
    box.catch_up();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SearchIndex10kBehind)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
