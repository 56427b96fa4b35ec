// End to end over a loopback WebSocket against the reference hub: the initial sync of a
// 15-column table of 100,000 rows into an empty device, and pushing 10,000 local changes.
// Reports rows per second each way and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/reference_hub.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"

namespace {

using namespace vemo_sync_core;
using tarnwick_test::ReferenceHub;

constexpr int kColumns = 15;  // id and 14 data columns
constexpr std::int64_t kPulledRows = 100000;
constexpr std::int64_t kPushedRows = 10000;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::string create_wide_table() {
  std::string sql = "CREATE TABLE wide (id TEXT PRIMARY KEY";
  for (int c = 1; c < kColumns; ++c) {
    sql += ", c" + std::to_string(c) + (c % 2 == 0 ? " INTEGER" : " TEXT");
  }
  return sql + ")";
}

nlohmann::json wide_row(std::int64_t i) {
  nlohmann::json row = {{"id", "row-" + std::to_string(i)}};
  for (int c = 1; c < kColumns; ++c) {
    const std::string name = "c" + std::to_string(c);
    if (c % 2 == 0) {
      row[name] = i * c;
    } else {
      row[name] = "value " + std::to_string(i) + " of column " + std::to_string(c);
    }
  }
  return row;
}

// A device database in a fresh temporary directory and its running sync client.
class Device {
 public:
  Device(const ReferenceHub& hub, std::string id, std::string token) : store_("vemo-e2e-" + id) {
    if (auto r = store_.db().execute(create_wide_table()); !r)
      throw std::runtime_error(r.error().to_string());
    SyncConfig config = SyncConfig::application();
    config.sync_interval_secs = 3600;
    auto client = io_.run(VemoSyncBuilder()
                              .database(store_.shared_db())
                              .device_id(std::move(id))
                              .token(SecretText::copy_of(token))
                              .hub_url(hub.url())
                              .config(config)
                              .table(TableConfig::make("wide").with_accept_hub_on_conflict(true))
                              .build());
    if (!client) throw std::runtime_error(client.error().to_string());
    client_.emplace(std::move(*client));
    if (auto r = client_->init(); !r) throw std::runtime_error(r.error().to_string());
  }
  ~Device() {
    io_.run(client_->stop());
    client_.reset();
  }
  void start() { io_.run(client_->start()); }
  VemoSync& client() { return *client_; }
  SyncDb& db() { return store_.db(); }
  std::int64_t scalar(const std::string& sql) {
    auto row = store_.db().query_one_values(sql, {});
    return row && *row && (**row)[0].as_integer() ? *(**row)[0].as_integer() : -1;
  }

 private:
  tarnwick_test_support::TempSyncDb store_;
  tarnwick_test_support::IoThread io_;
  std::optional<VemoSync> client_;
};

// Waits for the device while the clock runs; false when it is stuck (no figure then).
template <typename Pred>
bool wait_until(Pred&& done) {
  return tarnwick_test_support::eventually(done, std::chrono::minutes(10),
                                           std::chrono::milliseconds(2));
}

// The timed phase's length as the iteration time, and its rows per second.
void report_rate(benchmark::State& state, std::chrono::steady_clock::time_point begin,
                 std::int64_t rows) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  state.SetIterationTime(secs);
  state.counters["rows_per_s"] = static_cast<double>(rows) / secs;
}

std::unique_ptr<ReferenceHub> make_hub() {
  ReferenceHub::Options options;
  options.record_requests = false;
  auto hub = std::make_unique<ReferenceHub>(
      std::vector<tarnwick_test::HubTableConfig>{{"wide", 1, "id", {}}}, options);
  hub->add_device("dev-a", "tok-a");
  if (!hub->start()) throw std::runtime_error("hub did not start");
  return hub;
}

void BM_InitialSyncDown(benchmark::State& state) {
  auto hub = make_hub();
  for (std::int64_t i = 0; i < kPulledRows; ++i) hub->put_row("wide", wide_row(i), 1000 + i);
  const std::int64_t version = hub->data_version("wide");
  // The hub runs in this process: its share of the peak is what it holds before any device.
  state.counters["hub_loaded_rss_MiB"] = peak_rss_mib();
  for (auto _ : state) {
    Device device(*hub, "dev-a", "tok-a");
    const auto begin = std::chrono::steady_clock::now();
    device.start();
    if (!wait_until([&] {
          return device.scalar(
                     "SELECT last_synced_version FROM vemosync_local_state WHERE "
                     "table_name = 'wide'") == version;
        })) {
      state.SkipWithError("initial sync did not finish");
      return;
    }
    report_rate(state, begin, kPulledRows);
    if (device.scalar("SELECT COUNT(*) FROM wide") != kPulledRows)
      state.SkipWithError("rows missing");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_PushLocalChangesUp(benchmark::State& state) {
  auto hub = make_hub();
  for (auto _ : state) {
    Device device(*hub, "dev-a", "tok-a");
    device.start();
    if (!wait_until([&] { return device.client().state() == SyncState::Idle; })) {
      state.SkipWithError("first cycle did not finish");
      return;
    }
    const auto insert = [&](std::int64_t i) {
      Params params;
      const auto row = wide_row(i);
      std::string sql = "INSERT INTO wide VALUES (?";
      params.emplace_back(row["id"].get<std::string>());
      for (int c = 1; c < kColumns; ++c) {
        sql += ", ?";
        const auto& v = row["c" + std::to_string(c)];
        if (v.is_number()) {
          params.emplace_back(v.get<std::int64_t>());
        } else {
          params.emplace_back(v.get<std::string>());
        }
      }
      return device.db().run(sql + ")", params);
    };
    for (std::int64_t i = 0; i < kPushedRows; ++i) {
      if (auto r = insert(i); !r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::int64_t version_before = hub->data_version("wide");
    device.client().request_sync();
    // Cheap checks while the cycle runs (a COUNT over the queue would hold the store's lock
    // against the engine): the hub has every row, then the cycle has ended.
    if (!wait_until([&] { return hub->data_version("wide") >= version_before + kPushedRows; }) ||
        !wait_until([&] { return device.client().state() == SyncState::Idle; })) {
      state.SkipWithError("push cycle did not finish");
      return;
    }
    report_rate(state, begin, kPushedRows);
    if (device.scalar("SELECT COUNT(*) FROM vemosync_pending") != 0) {
      state.SkipWithError("changes left in the queue");
    }
    if (static_cast<std::int64_t>(hub->live_ids("wide").size()) != kPushedRows) {
      state.SkipWithError("hub is missing rows");
    }
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_InitialSyncDown)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushLocalChangesUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
