// The sync service's database steps on a mailbox-sized store.
//
// BM_OwnerReset: the owner changes over a local copy of 100,000 messages, 20,000 threads
// and 50,000 thread-tag links (capture installed, as after real syncing); the reset
// empties everything in one transaction. Arguments: whether the thread-tag cascade
// trigger exists (1) or was dropped first (0), to show what it costs per deleted thread,
// and how many changes the previous owner left in the queue (the cascade scans the whole
// queue for every thread that has links, so the reset empties the queue first; with 1000
// queued changes and the queue emptied last the reset took twice as long). Goal: under
// 3 s.
//
// BM_DataWatchCheck: one look of the 2-second data watch at the thirteen tables' synced
// versions, with nothing changed (0) or one table moved since the last look (1). Goal:
// under 1 ms.
//
// BM_StopDuringCycle: a supervisor connected to the reference hub over loopback is in the
// middle of a long push (5,000 queued thread rows, paced at 80 messages in 10 s) when the
// service is stopped; timed from SyncService::stop until the supervisor has ended (runner
// stopped, link closed, no cycle left running). Goal: under 1 s, far from the 10 s cap.
//
// BM_LivenessTick: the supervisor's 2-second tick on a live connection: the data watch's
// look at the synced versions and the runner-and-link check. Goal: under 1 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "src/vemo/sync_data.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/sync_transport.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"
#include "src/vemo/sync_reset.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/store.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace {

using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

constexpr int kThreads = 20'000;
constexpr int kMessages = 100'000;
constexpr int kLinks = 50'000;

template <typename R>
void must(const R& r) {
  if (!r) std::abort();
}

// Sealed-looking field texts of typical sizes.
const std::string kSubject(120, 's');
const std::string kBody(900, 'b');
const std::string kHeaders(300, 'h');

// A store that was synced for one owner: the thirteen tables with capture, filled with
// capture off (as the engine applies the hub's rows), `queued` thread-tag changes left in
// the queue.
std::unique_ptr<tarnwick_test_support::TempSyncDb> synced_store(bool cascade, int queued) {
  auto store = std::make_unique<tarnwick_test_support::TempSyncDb>("vemo-bench");
  SyncDb& db = store->db();
  must(vemo_client::store::init_schema(db));
  must(vemo::reset_if_new_owner(db, "server-1", "device-1"));
  must(vemo::create_sync_tables(db));
  must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
  must(db.with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
    must(tx.execute(vemo_sync_core::sql::queries::disable_triggers()));
    for (int t = 0; t < kThreads; ++t) {
      must(tx.run("INSERT INTO thread (thread_id, thread_subject, thread_updated) VALUES (?, ?, ?)",
                  {SqlValue("thread-" + std::to_string(t)), SqlValue(kSubject),
                   SqlValue("2026-01-01T00:00:00Z")}));
    }
    for (int m = 0; m < kMessages; ++m) {
      must(
          tx.run("INSERT INTO message (message_id, message_thread_id, message_subject, "
                 "message_body, message_headers, message_status, message_sent) "
                 "VALUES (?, ?, ?, ?, ?, 'inbox', '2026-01-01T00:00:00Z')",
                 {SqlValue("message-" + std::to_string(m)),
                  SqlValue("thread-" + std::to_string(m % kThreads)), SqlValue(kSubject),
                  SqlValue(kBody), SqlValue(kHeaders)}));
    }
    for (int l = 0; l < kLinks; ++l) {
      must(
          tx.run("INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, "
                 "thread_tag_tag_id, thread_tag_removed) VALUES (?, ?, ?, 0)",
                 {SqlValue("link-" + std::to_string(l)),
                  SqlValue("thread-" + std::to_string(l % kThreads)),
                  SqlValue("tag-" + std::to_string(l % 7))}));
    }
    for (int q = 0; q < queued; ++q) {
      must(
          tx.run("INSERT INTO vemosync_pending (id, table_name, record_id, operation, "
                 "device_id, updated_at, created_at) VALUES (?, 'thread_tag', ?, 'update', "
                 "'device-1', 0, 0)",
                 {SqlValue("pending-" + std::to_string(q)),
                  SqlValue("link-" + std::to_string(kLinks + q))}));
    }
    return tx.execute(vemo_sync_core::sql::queries::enable_triggers());
  }));
  if (!cascade) must(db.execute("DROP TRIGGER thread_tag_with_thread"));
  return store;
}

void BM_OwnerReset(benchmark::State& state) {
  const bool cascade = state.range(0) != 0;
  const int queued = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto store = synced_store(cascade, queued);
    const auto start = std::chrono::steady_clock::now();
    must(vemo::reset_if_new_owner(store->db(), "server-1", "device-2"));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["threads"] = kThreads;
  state.counters["messages"] = kMessages;
  state.counters["links"] = kLinks;
}
BENCHMARK(BM_OwnerReset)
    ->ArgNames({"cascade", "queued"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DataWatchCheck(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  tarnwick_test_support::TempSyncDb store("vemo-bench");
  SyncDb& db = store.db();
  must(vemo::create_sync_tables(db));
  must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
  must(db.execute("UPDATE vemosync_local_state SET last_synced_version = 100"));
  std::int64_t events = 0;
  vemo::DataWatch watch([&](std::string_view, nlohmann::json) { ++events; }, [] {});
  watch.check(db);  // the baseline
  std::int64_t version = 100;
  for (auto _ : state) {
    if (moving) {
      // The hub's rows moved one cursor since the last look; the write itself is not timed.
      state.PauseTiming();
      must(
          db.run("UPDATE vemosync_local_state SET last_synced_version = ? "
                 "WHERE table_name = 'message'",
                 {SqlValue(++version)}));
      state.ResumeTiming();
    }
    watch.check(db);
  }
  if (events != (moving ? state.iterations() : 0)) std::abort();
}
BENCHMARK(BM_DataWatchCheck)->ArgName("moved")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::vector<tarnwick_test_support::HubTableConfig> hub_tables() {
  std::vector<tarnwick_test_support::HubTableConfig> out;
  for (const auto& t : vemo::SYNCED_TABLES) {
    tarnwick_test_support::HubTableConfig c;
    c.name = std::string(t.name);
    c.schema = (t.name == "thread" || t.name == "message") ? 2 : 1;
    c.primary_key = std::string(t.key);
    for (auto p : t.parents) c.depends_on.emplace_back(p);
    out.push_back(std::move(c));
  }
  return out;
}

template <typename Pred>
void wait_until(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_StopDuringCycle(benchmark::State& state) {
  constexpr int kQueued = 5000;
  tarnwick_test_support::ReferenceHub hub(hub_tables(), {.tls = false,
                                                         .max_message_bytes = 16u << 20,
                                                         .record_requests = false});
  hub.add_device("device-1", "token-1");
  if (!hub.start()) std::abort();
  tarnwick_test_support::IoThread io;
  for (auto _ : state) {
    state.PauseTiming();
    tarnwick_test_support::TempSyncDb store("vemo-bench");
    SyncDb& db = store.db();
    must(vemo_client::store::init_schema(db));
    must(vemo::reset_if_new_owner(db, "server-1", "device-1"));
    must(vemo::create_sync_tables(db));
    must(vemo_sync_core::install_bookkeeping(db, "device-1", vemo::synced_table_configs()));
    must(db.with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
      for (int t = 0; t < kQueued; ++t) {
        must(tx.run("INSERT INTO thread (thread_id, thread_subject, thread_updated) "
                    "VALUES (?, ?, '2026-01-01T00:00:00Z')",
                    {SqlValue("bench-" + std::to_string(t)), SqlValue(kSubject)}));
      }
      return {};
    }));

    vemo::SyncService service;
    vemo::SupervisorEnv env;
    env.db = store.shared_db();
    const vemo::EventEmitter quiet = [](std::string_view, nlohmann::json) {};
    env.emit_data = quiet;
    service.start(quiet,
                  {"server-1", hub.url(), "device-1", vemo_sync_core::SecretText::copy_of("token-1")},
                  vemo::supervisor_spawner(io.context().get_executor(), std::move(env)));
    wait_until([&] { return service.status().phase == vemo::SyncPhase::Syncing; });
    auto task = std::dynamic_pointer_cast<vemo::SupervisorHandle>(service.supervisor_task());
    state.ResumeTiming();

    service.stop(quiet);
    if (!task->wait_finished(std::chrono::seconds(30))) std::abort();
  }
}
BENCHMARK(BM_StopDuringCycle)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LivenessTick(benchmark::State& state) {
  tarnwick_test_support::ReferenceHub hub(hub_tables());
  hub.add_device("device-1", "token-1");
  if (!hub.start()) std::abort();
  tarnwick_test_support::IoThread io;
  tarnwick_test_support::TempSyncDb store("vemo-bench");
  SyncDb& db = store.db();
  must(vemo::create_sync_tables(db));

  auto link = io.run(vemo::websocket_dialer()(hub.url(), "device-1"));
  if (!link) std::abort();
  auto transport = std::make_shared<vemo::PacedTransport>(std::move(*link));
  auto builder = vemo_sync_core::VemoSyncBuilder()
                     .database(store.shared_db())
                     .device_id("device-1")
                     .token(vemo_sync_core::SecretText::copy_of("token-1"))
                     .transport(transport)
                     .config(vemo::supervisor_sync_config());
  for (auto& table : vemo::synced_table_configs()) builder = std::move(builder).table(table);
  auto client = io.run(std::move(builder).build());
  if (!client) std::abort();
  must(client->init());
  io.run(client->start());
  wait_until([&] { return client->state() == vemo_sync_core::SyncState::Idle; });

  vemo::DataWatch watch([](std::string_view, nlohmann::json) {}, [] {});
  watch.check(db);
  bool alive = true;
  for (auto _ : state) {
    watch.check(db);
    alive = alive && client->is_running() && transport->is_connected();
  }
  if (!alive) std::abort();
  io.run(client->stop());
}
BENCHMARK(BM_LivenessTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
