// One sync cycle through the in-process transport against a real SQLite file: pulling
// 10,000 rows in pages of 1000, pushing 1,000 pending changes (20 batches of 50), and a
// cycle doing both. Each reply is read back through the strict hub-message reader, as a
// frame from the socket would be. Counters give rows per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/hub_script.hpp"
#include "tests/support/scripted_transport.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"

namespace {

using namespace tarnwick_test_support;
using nlohmann::json;
using vemo_sync_core::SqlValue;

// Measures whole engine cycles, each on its own CycleSetup that run builds and destroys with the
// timer paused. The setup queues local rows for a push, scripts versions and pages on the hub for
// a pull, then connects a SyncEngine to that script through ScriptedTransport. Only run_cycle is
// timed. Failures surface as exceptions thrown by check.
constexpr int kPulledRows = 10000;
constexpr int kPageRows = 1000;
constexpr int kPushedRows = 1000;

template <typename R>
void check(const R& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// A fresh store, hub and engine for one measured cycle.
class CycleSetup {
 public:
  CycleSetup(bool pull, bool push) : store_("vemo-bench"), db_(store_.shared_db()) {
    check(db_->execute("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT, body TEXT)"));
    const std::vector<vemo_sync_core::TableConfig> tables = {
        vemo_sync_core::TableConfig::make("thread")};
    // Comes before the local inserts, because rows written before capture is in place would not be
    // queued for the push.
    check(vemo_sync_core::install_bookkeeping(*db_, "dev-1", tables));
    if (push) {
      check(db_->with_transaction([](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
        for (int i = 0; i < kPushedRows; ++i) {
          auto r = tx.run("INSERT INTO thread (id, subject, body) VALUES (?, ?, ?)",
                          {SqlValue("local-" + std::to_string(i)), SqlValue("a local subject"),
                           SqlValue(std::string(200, 'x'))});
          if (!r) return std::unexpected(r.error());
        }
        return {};
      }));
    }
    if (pull) {
      // The announced data version, 10000, equals the number carried by the last page, so the two
      // must change together.
      hub.set_versions({{"thread", {{"data", kPulledRows}, {"schema", 1}}}});
      // Whole division: 10000 / 1000 gives 10 pages. A page size that does not divide the row
      // count would leave the remainder unscripted while the counter still claimed it.
      constexpr int kPages = kPulledRows / kPageRows;
      for (int p = 0; p < kPages; ++p) {
        // The first page carries 1000 and false, the tenth 10000 and true, the flag marking the
        // end of the series.
        frames::Page page{"thread",        {"id", "subject", "body"},
                          json::array(),   (p + 1) * kPageRows,
                          p + 1 == kPages, true,
                          kPulledRows};
        // Page p = 2 holds hub-2000 to hub-2999, so pages never overlap. The hub- prefix also
        // keeps these ids apart from the local- ones when a cycle does both.
        for (int i = p * kPageRows; i < (p + 1) * kPageRows; ++i) {
          page.recs.push_back(json::array(
              {"hub-" + std::to_string(i), "a subject from the hub", std::string(200, 'y')}));
        }
        hub.add_page(std::move(page));
      }
    }
    transport_ = std::make_shared<ScriptedTransport>(io_.get_executor(), hub.responder());
    engine_ = vemo_sync_core::SyncEngine::make(db_, transport_, vemo_sync_core::SyncConfig{},
                                               "dev-1",
                                               vemo_sync_core::SecretText::copy_of("token"), tables);
  }
  ~CycleSetup() {
    // Released from the user down to what it uses: the engine was given both the transport and the
    // database. The io_context and the temporary store outlive this body, being members.
    engine_.reset();
    transport_.reset();
    db_.reset();
  }

  void run_cycle() {
    // Spawning only queues the coroutine; io_.run drives it on this thread until no work is left.
    // Calling get before that would block forever, since nothing else runs the context. The
    // restart lets the context run again.
    auto done = boost::asio::co_spawn(io_, engine_->sync(), boost::asio::use_future);
    io_.run();
    io_.restart();
    check(done.get());
  }

  HubScript hub;

 private:
  tarnwick_test_support::TempSyncDb store_;
  boost::asio::io_context io_;
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<vemo_sync_core::SyncEngine> engine_;
};

void run(benchmark::State& state, bool pull, bool push) {
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<CycleSetup>(pull, push);
    state.ResumeTiming();
    setup->run_cycle();
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  if (pull) {
    // The total over all iterations, which kIsRate divides by the elapsed time: 5 iterations count
    // as 50,000 rows.
    state.counters["pulled_rows"] =
        benchmark::Counter(kPulledRows * n, benchmark::Counter::kIsRate);
  }
  if (push) {
    state.counters["pushed_rows"] =
        benchmark::Counter(kPushedRows * n, benchmark::Counter::kIsRate);
  }
}

void BM_CyclePull(benchmark::State& state) { run(state, true, false); }
void BM_CyclePush(benchmark::State& state) { run(state, false, true); }
void BM_CyclePullAndPush(benchmark::State& state) { run(state, true, true); }

BENCHMARK(BM_CyclePull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CyclePush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CyclePullAndPush)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
