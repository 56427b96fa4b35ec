// Applying pulled pages: a 1000-row incremental page of a 15-column table (rows inserted,
// then the same rows updated in place), and a 50,000-row snapshot in pages of 1000 whose
// last page deletes the 5,000 local rows it never delivered. The store is a real WAL file
// with the capture triggers installed; counters report rows per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"
#include "vemo-sync-core/src/engine/snapshot_state.hpp"

namespace {

using vemo_sync_core::ChangesPayload;
using vemo_sync_core::SyncDb;
using vemo_sync_core::TableConfig;

// kSnapshotRows has to stay a multiple of kPageRows: the snapshot loop below builds full pages
// only, so a remainder would deliver more rows than the rate counts.
constexpr int kPageRows = 1000;
constexpr int kSnapshotRows = 50000;
constexpr int kUnseenRows = 5000;
const std::vector<std::string> kTables = {"item"};

// Ends the process on a failed result, in the timed loops as well as in the setup, so a failing
// apply can never pass for a fast one.
template <typename R>
void must(const R& r) {
  if (!r) {
    fprintf(stderr, "bench setup failed: %s\n", r.error().to_string().c_str());
    std::abort();
  }
}

class Store {
 public:
  Store() {
    // The loop adds c1 to c14, even numbers INTEGER and odd ones TEXT. page() builds its keys and
    // values by the same rule, so the two must change together.
    std::string ddl = "CREATE TABLE item (id TEXT PRIMARY KEY";
    for (int c = 1; c < 15; ++c) {
      ddl += ", c" + std::to_string(c) + (c % 2 == 0 ? " INTEGER" : " TEXT");
    }
    must(db().execute(ddl + ")"));
    // Comes after the CREATE TABLE, since SQLite refuses a trigger on a table that does not exist.
    must(vemo_sync_core::install_bookkeeping(db(), "bench-device", {TableConfig::make("item")}));
  }
  SyncDb& db() { return store_.db(); }

 private:
  tarnwick_test_support::TempSyncDb store_{"vemo-apply"};
};

// Rows first..first+count of the 15-column table, as the hub sends them.
ChangesPayload page(int first, int count, std::int64_t version, bool snapshot, bool complete,
                    const std::string& tag) {
  ChangesPayload p;
  p.table = "item";
  p.keys.push_back("id");
  // Values are matched to keys by position: id, c1 to c14, then the three sync columns, 18 in all.
  // Each record below is pushed in this same order.
  for (int c = 1; c < 15; ++c) p.keys.push_back("c" + std::to_string(c));
  for (const char* r : {"deleted_at", "_lww_ts", "sync_version"}) p.keys.push_back(r);
  for (int i = first; i < first + count; ++i) {
    std::vector<nlohmann::json> rec;
    rec.push_back("item-" + std::to_string(i));
    for (int c = 1; c < 15; ++c) {
      if (c % 2 == 0) {
        rec.push_back(i * 31 + c);
      } else {
        rec.push_back(tag + " value " + std::to_string(c) + " of row " + std::to_string(i));
      }
    }
    rec.push_back(nullptr);
    // Depends on the row number alone: row 5 carries 1700000005 in every page that holds it, while
    // sync_version rises from page to page.
    rec.push_back(1700000000 + i);
    rec.push_back(version);
    p.recs.push_back(std::move(rec));
  }
  p.version = version;
  p.complete = complete;
  p.snapshot = snapshot;
  if (snapshot) p.snapshot_version = 999;
  return p;
}

void BM_ApplyIncrementalPage(benchmark::State& state) {
  Store store;
  const bool update = state.range(0) == 1;
  std::int64_t version = 1;
  int first = 0;
  if (update) {
    // Puts rows 0 to 999 in place as version 1, so that even the first timed page, version 2,
    // finds every row present.
    must(vemo_sync_core::pull::apply_pull_changes_with_tables(
        store.db(), page(0, kPageRows, version++, false, true, "seed"), "id", kTables));
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Without update each page starts where the last one ended (0, 1000, 2000), so its rows are
    // new and the table keeps growing.
    ChangesPayload p = page(update ? 0 : first, kPageRows, version++, false, true, "hub");
    first += kPageRows;
    state.ResumeTiming();
    must(vemo_sync_core::pull::apply_pull_changes_with_tables(store.db(), p, "id", kTables));
  }
  // kIsRate divides the row total by the measured time, which leaves out the paused building of
  // pages.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPageRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyIncrementalPage)
    ->ArgName("update")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_SnapshotWithUnseenDeletion(benchmark::State& state) {
  Store store;
  std::int64_t version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Local rows the snapshot will not deliver, written as earlier hub data.
    must(store.db().execute("UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'"));
    // One transaction for all the rows; a failed insert is returned as the lambda's error and
    // reaches must().
    must(store.db().with_transaction([](SyncDb& tx) -> vemo_sync_core::Result<void> {
      for (int i = 0; i < kUnseenRows; ++i) {
        // The stale- ids never meet the item- ids of the pages. They are written anew in every
        // iteration because the previous snapshot's last page deleted them.
        auto r = tx.run("INSERT OR REPLACE INTO item (id, c1) VALUES (?, 'old')",
                        {vemo_sync_core::SqlValue("stale-" + std::to_string(i))});
        if (!r) return vemo_sync_core::fail(r.error());
      }
      return {};
    }));
    // Capture is on again before the timer resumes, so the pages are applied with the triggers
    // active.
    must(store.db().execute("UPDATE vemosync_meta SET value = '1' WHERE key = 'triggers_on'"));
    must(vemo_sync_core::snapshot_state::begin_snapshot(store.db(), "item"));
    std::vector<ChangesPayload> pages;
    for (int first = 0; first < kSnapshotRows; first += kPageRows) {
      // True only for first = 49000, where 49000 + 1000 reaches 50000. That page alone is marked
      // complete.
      const bool last = first + kPageRows >= kSnapshotRows;
      pages.push_back(page(first, kPageRows, version++, true, last, "snap"));
    }
    state.ResumeTiming();
    for (const auto& p : pages) {
      must(vemo_sync_core::pull::apply_pull_changes_with_tables(store.db(), p, "id", kTables));
    }
  }
  // Counts delivered rows only; the time spent deleting the stale rows is in the measurement but
  // their number is not.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSnapshotRows, benchmark::Counter::kIsRate);
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// every iteration also has a long untimed setup.
BENCHMARK(BM_SnapshotWithUnseenDeletion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
