// Write-to-visible latency between two devices on the thirteen mail tables, through the
// reference hub over a loopback WebSocket: one device writes and asks for a cycle, and the
// clock runs until the other device's store holds every row of the write. A write of a new
// conversation (thread, message, participant, tag link: four tables, announced one by one)
// beside a write of a single thread row. Reports the median, the 99th percentile and the
// maximum over the writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/mail_hub_tables.hpp"
#include "tests/support/mail_sync_device.hpp"
#include "tests/support/reference_hub.hpp"

namespace {

using tarnwick_test_support::MailSyncDevice;
using tarnwick_test_support::ReferenceHub;

constexpr int kWrites = 100;

struct Write {
  std::string sql;
  std::string rows_query;  // counts the write's rows on a device
  std::int64_t rows = 0;
};

Write one_table_write(int n) {
  const std::string s = std::to_string(n);
  return {"INSERT INTO thread (thread_id, thread_subject, thread_profile_id) VALUES ('t" + s +
              "', 'subject " + s + "', 'p1')",
          "SELECT COUNT(*) FROM thread WHERE thread_id = 't" + s + "'", 1};
}

Write four_table_write(int n) {
  return {tarnwick_test_support::four_table_write(n), tarnwick_test_support::four_table_rows(n), 4};
}

double percentile(std::vector<double> sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void run_writes(benchmark::State& state, Write (*make)(int)) {
  ReferenceHub::Options options;
  options.record_requests = false;
  ReferenceHub hub(tarnwick_test_support::mail_hub_tables(), options);
  hub.add_device("dev-a", "tok-a");
  hub.add_device("dev-b", "tok-b");
  if (!hub.start()) {
    state.SkipWithError("hub did not start");
    return;
  }
  MailSyncDevice a("dev-a", "tok-a", hub.url());
  MailSyncDevice b("dev-b", "tok-b", hub.url());
  if (!tarnwick_test_support::eventually([&] { return a.synced_idle() && b.synced_idle(); })) {
    state.SkipWithError("devices did not come up");
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const Write write = make(n++);
    a.exec(write.sql);
    const auto written = std::chrono::steady_clock::now();
    a.client().request_sync();
    if (!tarnwick_test_support::eventually([&] { return b.count(write.rows_query) == write.rows; },
                                           std::chrono::seconds(60),
                                           std::chrono::milliseconds(1))) {
      state.SkipWithError("a write never reached the other device");
      return;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = ms.back();
}

void BM_OneTableWriteToVisible(benchmark::State& state) { run_writes(state, one_table_write); }
void BM_FourTableWriteToVisible(benchmark::State& state) { run_writes(state, four_table_write); }

BENCHMARK(BM_OneTableWriteToVisible)
    ->Iterations(kWrites)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourTableWriteToVisible)
    ->Iterations(kWrites)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
