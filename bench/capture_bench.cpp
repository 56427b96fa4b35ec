// Cost of change capture on local writes: the same writes into a 10-column table with
// and without the capture triggers, in 1000-row transactions and as single-row
// (autocommit) transactions. Argument 0: no triggers; 1: capture installed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// Times writes against the item table held by a Store, whose constructor creates the table and
// bookkeeping and adds the triggers when the benchmark argument is nonzero. Each benchmark builds
// its own Store before its loop, so that set-up stays out of the figures. The batch benchmarks
// write ids item-0 to item-999 in one transaction per iteration, while the single-row ones call
// run directly and so commit every write. Results pass through Store::must, so a failed write ends
// the process instead of yielding a rate.
constexpr const char* kInsert =
    "INSERT INTO item (id, subject, sender, folder, size, flags, received_at, score, "
    "snippet, thread_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate = "UPDATE item SET flags = flags + 1, score = ? WHERE id = ?";

class Store {
 public:
  explicit Store(bool capture) : store_("vemo-bench"), db_(store_.shared_db()) {
    must(db_->execute(
        "CREATE TABLE item (id TEXT PRIMARY KEY, subject TEXT, sender TEXT, folder TEXT, "
        "size INTEGER, flags INTEGER, received_at INTEGER, score REAL, snippet TEXT, "
        "thread_id TEXT)"));
    // The bookkeeping tables exist in both variants; only the triggers differ.
    must(vemo_sync_core::create_bookkeeping(*db_, "bench-device"));
    if (capture) {
      must(vemo_sync_core::install_capture(*db_, {vemo_sync_core::TableConfig::make("item")}));
    }
  }
  SyncDb& db() { return *db_; }

  // Empties the table and the queue without capturing the deletes.
  void clear() {
    // The triggers go off before the deletes, or clearing 1000 rows would itself queue changes.
    // They must be back on before returning, or the next timed pass would run without capture.
    must(db_->execute(vemo_sync_core::sql::queries::disable_triggers()));
    must(db_->execute("DELETE FROM item"));
    must(db_->execute("DELETE FROM vemosync_pending"));
    must(db_->execute(vemo_sync_core::sql::queries::enable_triggers()));
  }

  // Takes any result that tests false on failure. Aborting keeps a failed statement from being
  // timed as a fast one.
  template <typename R>
  static void must(const R& r) {
    if (!r) std::abort();
  }

 private:
  // Must stay declared before db_, which is initialised from it. Members are destroyed in reverse,
  // so the handle is released before the temporary store.
  tarnwick_test_support::TempSyncDb store_;
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
};

// The values follow the column order of kInsert and must change with it. The id depends on i
// alone, so the same i gives the same primary key. Four neighbouring rows share a thread: i = 0 to
// 3 give thread-0, i = 4 gives thread-1.
Params row(std::int64_t i) {
  const std::string id = "item-" + std::to_string(i);
  return {SqlValue(id),
          SqlValue("Subject line of message " + std::to_string(i)),
          SqlValue("sender@example.org"),
          SqlValue("inbox"),
          SqlValue(std::int64_t{1000} + i),
          SqlValue(0),
          SqlValue(std::int64_t{1700000000} + i),
          SqlValue(0.5),
          SqlValue("A short snippet of the message body, about sixty characters."),
          SqlValue("thread-" + std::to_string(i / 4))};
}

// Writes ids from up to from + count - 1. An error returned by the callback reaches must, which
// aborts. Repeating a range without clear in between breaks the primary key and ends the run the
// same way.
void insert_rows(SyncDb& db, std::int64_t from, std::int64_t count) {
  Store::must(db.with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
    for (std::int64_t i = from; i < from + count; ++i) {
      auto r = tx.run(kInsert, row(i));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
}

void BM_Insert1000PerTransaction(benchmark::State& state) {
  Store store(state.range(0) != 0);
  for (auto _ : state) {
    insert_rows(store.db(), 0, 1000);
    // Every iteration inserts the same 1000 ids, so the table has to be emptied in between, off
    // the clock.
    state.PauseTiming();
    store.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Update1000PerTransaction(benchmark::State& state) {
  Store store(state.range(0) != 0);
  insert_rows(store.db(), 0, 1000);
  double score = 1.0;
  for (auto _ : state) {
    // A new score each pass, 2.0 first over the seeded 0.5, means each update really changes the
    // column.
    score += 1.0;
    Store::must(store.db().with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
      for (std::int64_t i = 0; i < 1000; ++i) {
        auto r = tx.run(kUpdate, {SqlValue(score), SqlValue("item-" + std::to_string(i))});
        if (!r) return std::unexpected(r.error());
      }
      return {};
    }));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Updates of records whose queued change is itself an update (synced rows edited again):
// the trigger checks the queued payload's form before it merges the changed columns in.
void BM_UpdateOfQueuedUpdate1000PerTransaction(benchmark::State& state) {
  Store store(state.range(0) != 0);
  // Seeding with the triggers off leaves no queued inserts. The subject update at the end of this
  // set-up then runs with them on, so with capture each row's queued change is an update before
  // timing starts.
  Store::must(store.db().execute(vemo_sync_core::sql::queries::disable_triggers()));
  insert_rows(store.db(), 0, 1000);
  Store::must(store.db().execute(vemo_sync_core::sql::queries::enable_triggers()));
  Store::must(store.db().execute("UPDATE item SET subject = subject || ' (read)'"));
  double score = 1.0;
  for (auto _ : state) {
    score += 1.0;
    Store::must(store.db().with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
      for (std::int64_t i = 0; i < 1000; ++i) {
        auto r = tx.run(kUpdate, {SqlValue(score), SqlValue("item-" + std::to_string(i))});
        if (!r) return std::unexpected(r.error());
      }
      return {};
    }));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_InsertSingleRowTransaction(benchmark::State& state) {
  Store store(state.range(0) != 0);
  std::int64_t i = 0;
  // The counter never restarts, so ids stay unique without clearing. The table, and with capture
  // the queue, therefore grow during the run.
  for (auto _ : state) Store::must(store.db().run(kInsert, row(i++)));
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateSingleRowTransaction(benchmark::State& state) {
  Store store(state.range(0) != 0);
  insert_rows(store.db(), 0, 1000);
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    // The remainder keeps ids within the 1000 seeded rows: i = 1 updates item-1, i = 1000 wraps to
    // item-0. A row's score rises by 1000 between visits, so it differs each time.
    Store::must(store.db().run(
        kUpdate, {SqlValue(static_cast<double>(i)), SqlValue("item-" + std::to_string(i % 1000))}));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Insert1000PerTransaction)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update1000PerTransaction)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateOfQueuedUpdate1000PerTransaction)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertSingleRowTransaction)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateSingleRowTransaction)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
