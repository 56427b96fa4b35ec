// The hub wire: reading a large "changes" frame of mail-like, small or tiny values, a push
// result naming 20,000 records and a "versions" reply of 20,000 tables (throughput and peak
// memory as a multiple of the frame) and building a push batch of 50 changes near the 1 MiB
// payload limit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/engine/push_batch.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

// ---- allocation accounting: every operator new is counted, so the peak of live bytes
// during a read is known. Each block carries its size in a 16-byte header.
namespace {
// Bytes requested and not yet freed, headers left out, and the highest such total since read_frame
// last reset it. Both are atomic because the replaced operators serve the whole program, whichever
// thread allocates.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  // Sixteen bytes, more than the size itself needs, so that the pointer handed out keeps the
  // 16-byte alignment malloc gives on common 64-bit platforms.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the total before the addition, so n is added again: with 100 bytes live and
  // n = 40, this allocation sees 140.
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop ends once this total is
  // stored or another thread has recorded one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void counted_free(void* p) {
  // Deleting null is legal and must stop here, since there is no header in front of it to step
  // back to.
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
}  // namespace

// These replacements belong together: a block from counted_alloc starts 16 bytes before the
// pointer the caller holds, so it must go back through counted_free, never straight to free.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size they are given, because the header already holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace vemo_sync_core {
namespace {

using nlohmann::json;

// Overwrites the tail of a fixed UUID with the decimal number, so the length stays 36: 123 gives
// 00000000-0000-4000-8000-000000000123. Up to twelve digits stay within the last group.
std::string fmt_id(std::size_t i) {
  std::string s = "00000000-0000-4000-8000-000000000000";
  std::string n = std::to_string(i);
  s.replace(s.size() - n.size(), n.size(), n);
  return s;
}

// A page of message-like rows (ids, times, sealed base64 fields, flags) of at least
// `bytes` of text.
std::string changes_frame(std::size_t bytes, bool small_values) {
  // Records are arrays matched to these names by position, so the order and number here must agree
  // with rec below.
  json keys = {"id",    "thread_id", "created_at", "updated_at",  "subject", "body",
               "flags", "size",      "deleted_at", "key_version", "score",   "sender"};
  std::string sealed_subject(120, 'Q'), sealed_body(small_values ? 8 : 1500, 'B');
  std::string frame = R"({"payload":{"complete":false,"keys":)" + keys.dump() + R"(,"recs":[)";
  // The size is tested before each record is added, so the frame passes `bytes` by less than one
  // record plus the closing text.
  for (std::size_t i = 0; frame.size() < bytes; ++i) {
    if (i) frame += ',';
    // Integer division gives seven consecutive records the same thread_id: records 0 to 6 share
    // thread 0, 7 to 13 thread 1.
    json rec = {fmt_id(i),
                fmt_id(i / 7),
                "2024-05-01T10:20:30Z",
                "2024-05-01T10:20:31Z",
                small_values ? "s" : sealed_subject,
                sealed_body,
                static_cast<std::int64_t>(i % 16),
                static_cast<std::int64_t>(i * 31),
                nullptr,
                3,
                0.25,
                "a\\u00e9b"};
    frame += rec.dump();
  }
  frame +=
      R"(],"snapshot":false,"table":"message","version":99},"rid":"dev_abc","type":"changes"})";
  return frame;
}

// A page of tiny values only: small integers, flags and nulls.
std::string tiny_values_frame(std::size_t bytes) {
  std::string frame =
      R"({"payload":{"complete":false,"keys":["a","b","c","d","e","f","g","h"],"recs":[)";
  for (std::size_t i = 0; frame.size() < bytes; ++i) {
    if (i) frame += ',';
    // Eight values for the eight keys; i = 12 gives [2,0,1,null,true,false,-1,""].
    frame += "[" + std::to_string(i % 10) + ",0,1,null,true,false,-1,\"\"]";
  }
  frame += R"(],"snapshot":false,"table":"flags","version":99},"rid":"dev_abc","type":"changes"})";
  return frame;
}

void read_frame(benchmark::State& state, const std::string& frame) {
  std::size_t peak_extra = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    // Starting the peak at the current live total leaves out the frame and everything else already
    // allocated, and keeps the subtraction below from going under zero.
    g_peak.store(before);
    auto msg = parse_hub_message(frame);
    if (!msg) state.SkipWithError(msg.error().text().c_str());
    peak_extra = std::max(peak_extra, g_peak.load() - before);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
  // A value of 2.5 means that parsing held, at its worst iteration, two and a half times the
  // frame's size on top of the frame itself.
  state.counters["peak_x_frame"] = static_cast<double>(peak_extra) / frame.size();
}

void BM_ReadChangesFrame10MB(benchmark::State& state) {
  read_frame(state, changes_frame(10 * 1000 * 1000, false));
}
void BM_ReadChangesFrame10MBSmallValues(benchmark::State& state) {
  read_frame(state, changes_frame(10 * 1000 * 1000, true));
}
void BM_ReadChangesFrame10MBTinyValues(benchmark::State& state) {
  read_frame(state, tiny_values_frame(10 * 1000 * 1000));
}
// A push result acknowledging 20,000 records by UUID.
void BM_ReadPushResult20000Ids(benchmark::State& state) {
  // Each id takes 39 bytes with its quotes and comma, so the frame is about 780 KB.
  std::string frame = R"({"payload":{"ok":true,"applied":[)";
  for (std::size_t i = 0; i < 20000; ++i) {
    if (i) frame += ',';
    frame += '"' + fmt_id(i) + '"';
  }
  frame += R"(],"not_processed":[],"hub_data_version":7},"rid":"dev_abc","type":"push_result"})";
  read_frame(state, frame);
}
// A "versions" reply of 20,000 tables, each with one parent.
void BM_ReadVersions20000Tables(benchmark::State& state) {
  std::string frame = R"({"payload":{"tables":{)";
  for (std::size_t i = 0; i < 20000; ++i) {
    if (i) frame += ',';
    // Table 5 becomes "table_5":{"data":15,"schema":1,"depends_on":["thread"]}.
    frame += "\"table_" + std::to_string(i) + R"(":{"data":)" + std::to_string(i * 3) +
             R"(,"schema":1,"depends_on":["thread"]})";
  }
  frame += R"(}},"rid":"dev_abc","type":"versions"})";
  read_frame(state, frame);
}
BENCHMARK(BM_ReadPushResult20000Ids)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadVersions20000Tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadChangesFrame10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChangesFrame10MBSmallValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChangesFrame10MBTinyValues)->Unit(benchmark::kMillisecond);

// 50 queued inserts of about 20 KiB each: the batch's payload is near 1 MiB.
void BM_BuildPushBatch50NearOneMiB(benchmark::State& state) {
  tarnwick_test_support::TempSyncDb temp("vemo-bench");
  SyncDb& store = temp.db();
  (void)store.execute(
      "CREATE TABLE message (id TEXT PRIMARY KEY, subject TEXT, body TEXT, flags INTEGER, "
      "updated_at INTEGER)");
  // Must come after the table is created and before the rows are inserted, so that the inserts are
  // captured as pending changes.
  if (!install_bookkeeping(store, "dev-A", {TableConfig::make("message")})) {
    return state.SkipWithError("bookkeeping failed");
  }
  // Fifty bodies make 1,020,000 bytes, leaving 28,576 of the 1,048,576 limit, about 570 a record,
  // for ids, other columns and JSON syntax.
  std::string body(20400, 'B');
  for (int i = 0; i < 50; ++i) {
    (void)store.run("INSERT INTO message VALUES (?, 'subject', ?, 1, 0)",
                    {SqlValue("m" + std::to_string(i)), SqlValue(body)});
  }
  std::size_t payload_bytes = 0, recs = 0;
  for (auto _ : state) {
    // The timed work is the whole path from queue to wire: read the pending changes, choose a
    // batch and its columns, build the payload from the stored rows, then encode it as text.
    auto changes = pending::read_pending_changes(store, "message", 50);
    auto columns = store.table_columns("message");
    auto batch = push_batch::next_push_batch(*changes, *columns, "id");
    auto payload = pending::build_push_payload_for_columns(store, "message", batch->changes, 1,
                                                           1 << 20, "id", 0, batch->columns);
    if (!payload) return state.SkipWithError(payload.error().to_string().c_str());
    recs = payload->recs.size();
    payload_bytes = push_payload_text(PushChangesPayloadRef::of(*payload))->size();
    benchmark::DoNotOptimize(payload);
  }
  // Both counters come from the last iteration; recs shows whether all 50 changes fitted under the
  // limit.
  state.counters["recs"] = static_cast<double>(recs);
  state.counters["payload_KiB"] = static_cast<double>(payload_bytes) / 1024;
}
BENCHMARK(BM_BuildPushBatch50NearOneMiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo_sync_core

BENCHMARK_MAIN();
