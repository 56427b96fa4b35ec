// Throughput of the SQLite store on the shape of a pulled page: upserts of a 10-column
// table with bound values, in one transaction per page.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace {

using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::SyncDb;

// The ten placeholders follow the column list, so the binding order must match it. The conflict
// clause relies on id being the primary key; excluded names the row that was to be inserted, so an
// existing row has its nine other columns overwritten in place.
constexpr const char* kUpsert =
    "INSERT INTO rec(id, c1, c2, c3, c4, c5, c6, c7, c8, c9) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET c1 = excluded.c1, c2 = excluded.c2, c3 = excluded.c3, "
    "c4 = excluded.c4, c5 = excluded.c5, c6 = excluded.c6, c7 = excluded.c7, c8 = excluded.c8, "
    "c9 = excluded.c9";

using vemo_sync_core::SqlValue;

// Values in the order of kUpsert's placeholders, all derived from i. For i = 9 they include
// "rec-9", 13.5 and 9 % 7 = 2. The same i always yields the same row, so a repeated id is an
// update with equal values.
Params row_params(std::int64_t i) {
  return {"rec-" + std::to_string(i),
          i,
          1.5 * static_cast<double>(i),
          "subject text",
          "body",
          i % 7,
          "2024-01-01T00:00:00Z",
          SqlValue::null(),
          "device",
          i};
}

// Expects a path without a rec table: CREATE TABLE has no IF NOT EXISTS, so an existing one makes
// the call fail and the process abort.
std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> open_with_table(const std::string& path) {
  auto db = vemo_sync_sqlite::open_sync_db(path);
  if (!db) std::abort();
  if (!(*db)->execute_batch("CREATE TABLE rec(id TEXT PRIMARY KEY, c1 INTEGER, c2 REAL, c3 TEXT,"
                            " c4 TEXT, c5 INTEGER, c6 TEXT, c7 TEXT, c8 TEXT, c9 INTEGER)")) {
    std::abort();
  }
  return *db;
}

// One page of `range(0)` upserts per transaction through the store.
void BM_StorePageUpsert(benchmark::State& state) {
  // Declared before db, so it is destroyed after db has been released.
  const tarnwick_test_support::TempDir dir("store-bench");
  const std::string path = (dir / "vemo.sqlite").string();
  auto db = open_with_table(path);
  const std::int64_t page = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    auto r = db->with_transaction([&](SyncDb& tx) -> Result<void> {
      for (std::int64_t i = 0; i < page; ++i) {
        // The counter carries on across pages and wraps at 20,000. With pages of 1,000 the first
        // 20 iterations insert new rows, and from the 21st on each row is an update, which keeps
        // the table from growing further.
        auto n = tx.run(kUpsert, row_params(next++ % 20000));
        // Returning the error ends the page at its first failed row and hands the failure to
        // with_transaction.
        if (!n) return vemo_sync_core::fail(n.error());
      }
      return {};
    });
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  // Counts rows, not pages: 10 iterations of 1,000 are 10,000 items.
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_StorePageUpsert)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same work with each statement prepared afresh on a bare connection: what a store
// without prepared-statement reuse would cost.
void BM_FreshPreparePageUpsert(benchmark::State& state) {
  const tarnwick_test_support::TempDir dir("store-bench");
  const std::string path = (dir / "vemo.sqlite").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; CREATE TABLE rec(id TEXT PRIMARY KEY, c1 INTEGER,"
               " c2 REAL, c3 TEXT, c4 TEXT, c5 INTEGER, c6 TEXT, c7 TEXT, c8 TEXT, c9 INTEGER)",
               nullptr, nullptr, nullptr);
  const std::int64_t page = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    // Without the explicit BEGIN and COMMIT, SQLite would commit after every single statement, and
    // the commits would outweigh the preparing that is to be measured.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < page; ++i) {
      sqlite3_stmt* stmt = nullptr;
      // Prepared and finalized once per row, inside the timed loop; this is the cost that sets
      // this benchmark apart.
      sqlite3_prepare_v2(db, kUpsert, -1, &stmt, nullptr);
      const std::int64_t k = next++ % 20000;
      const std::string id = "rec-" + std::to_string(k);
      // Bind positions start at 1. The values must stay the same as those of row_params, or the
      // two benchmarks no longer write the same rows. SQLITE_TRANSIENT has SQLite take its own
      // copy of each string.
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, k);
      sqlite3_bind_double(stmt, 3, 1.5 * static_cast<double>(k));
      sqlite3_bind_text(stmt, 4, "subject text", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, "body", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 6, k % 7);
      sqlite3_bind_text(stmt, 7, "2024-01-01T00:00:00Z", -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(stmt, 8);
      sqlite3_bind_text(stmt, 9, "device", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 10, k);
      sqlite3_step(stmt);
      // sqlite3_close refuses to close a connection that still has unfinalized statements, so each
      // one is released here before the next row.
      sqlite3_finalize(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * page);
  sqlite3_close(db);
}
BENCHMARK(BM_FreshPreparePageUpsert)->Arg(1000)->Unit(benchmark::kMillisecond);

// A single-row read by primary key, outside any transaction.
void BM_StoreReadOne(benchmark::State& state) {
  const tarnwick_test_support::TempDir dir("store-bench");
  const std::string path = (dir / "vemo.sqlite").string();
  auto db = open_with_table(path);
  // Seeds rec-0 to rec-999 before timing starts. The reads below wrap at the same 1,000, so they
  // ask only for ids from this range.
  for (std::int64_t i = 0; i < 1000; ++i) (void)db->run(kUpsert, row_params(i));
  std::int64_t next = 0;
  for (auto _ : state) {
    // The key is text, so SQLite finds the row through the index it creates for the primary key.
    // Building the id string is part of the time.
    auto row = db->query_one_values("SELECT * FROM rec WHERE id = ?",
                                    {"rec-" + std::to_string(next++ % 1000)});
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreReadOne);

}  // namespace
BENCHMARK_MAIN();
