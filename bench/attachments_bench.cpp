// Attachments at full size: sealing and opening a 25 MB file through the router (the shell
// host, the real application state, the blocking pool), with the peak of live heap memory
// while a command runs as a multiple of the file (the request's own copy of the file
// included); and one page of the attachment library over 10,000 attachments.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/attachments.hpp"
#include "src/vemo/local_mail/attachments_list.hpp"
#include "src/vemo/local_mail/file_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/crypto.hpp"

// Live bytes allocated through operator new, and their high-water mark.
namespace {
// Both count malloc_usable_size, not the size asked for, so that an allocation and its release
// cancel exactly. They are atomic because commands allocate on pool threads too.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Zero bytes become one, since malloc(0) may return null and operator new may not. fetch_add
// answers the total before the addition, so the block's size is added once more to get the new
// one.
void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once the mark is at least now. With now at
  // 120 and peak read as 100, another thread storing 130 makes the exchange fail, and 120 is
  // rightly dropped.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// The size has to be read before free, after which the block may no longer be asked about.
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// These replace the global operators for the whole program. Memory that C code takes straight from
// malloc, and the align_val_t forms, do not pass through the counters.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The function is noexcept, so a bad_alloc leaving it would end the program; callers of this
  // form expect null.
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The passed size is ignored: uncounted() reads the same usable size that counted() added.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using app_lib::Bytes;
using app_lib::Reply;
using vemo::local_mail::testing::insert;
using vemo_sync_core::SqlValue;
namespace cc = vemo_client::crypto;

constexpr std::size_t kFileSize = 25 * 1000 * 1000;

struct Host {
  // Declared before host, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the router outlives the host.
  app_lib::Router router{vemo::local_mail::commands::file_command_rows<vemo::AppState>()};
  app_lib::TestHost host{&router};
  std::shared_ptr<vemo::AppState> state;
  vemo::local_mail::testing::MailKeyring ring{{1}};

  Host() {
    auto made = vemo::init(host.root() / "data");
    if (!made) std::abort();
    state = std::shared_ptr<vemo::AppState>(std::move(*made));
    // The application and this struct share the state, which lets the benchmarks reach its
    // database and keys directly.
    host.app().manage(state);
    vemo::local_mail::testing::create_mail_tables(*state->db);
    state->install_keys(vemo_client::SecretBytes::random(32), vemo_client::SecretBytes::random(32));
    // mail_keys is replaced under its mutex, held until the constructor returns.
    std::lock_guard lock(state->mail_keys_mu);
    state->mail_keys = ring.opened({1});
  }

  Reply run(const std::string& command, Bytes body, app_lib::Headers headers) {
    // Blocks until the reply is there, so the timer and the memory peak cover the whole command,
    // including its work on other threads.
    auto f = host.invoke_raw(command, std::move(body), std::move(headers));
    return f.get();
  }
};

Bytes file_bytes() {
  Bytes plain(kFileSize);
  // Takes bits 13 to 20 of the product, so the contents are the same in every run: byte 0 is 0,
  // byte 1 is 187.
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return plain;
}

// Runs one command over a fresh copy of `body` and records the peak of live memory above
// what was live before the body was made, as a multiple of the file's size.
double run_measured(Host& h, const std::string& command, const Bytes& body,
                    const app_lib::Headers& headers, benchmark::State& state, Reply& out) {
  state.PauseTiming();
  // Read before the copy is made, so the copy itself counts and the result starts at about 1. If a
  // command held one more buffer of the file's size at the same moment, the result would be about
  // 2.
  const auto before = g_live.load();
  Bytes copy = body;
  // Forgets peaks from the setup and earlier runs; the mark restarts from what is live now, the
  // copy included.
  g_peak.store(g_live.load());
  state.ResumeTiming();
  out = h.run(command, std::move(copy), headers);
  state.PauseTiming();
  const double peak = static_cast<double>(g_peak.load() - before) / kFileSize;
  // Lets go of the reply while the timer is stopped, after the peak has been read, so that freeing
  // it is not timed.
  out = Reply::json(nullptr);
  state.ResumeTiming();
  return peak;
}

void BM_SealThroughRouter(benchmark::State& state) {
  Host h;
  const Bytes plain = file_bytes();
  const app_lib::Headers headers{{"x-attachment-name", cc::b64_encode(cc::as_bytes("big.bin"))}};
  double peak = 0;
  for (auto _ : state) {
    Reply r;
    // Keeps the worst iteration, not an average.
    peak = std::max(peak, run_measured(h, "mail_seal_attachment", plain, headers, state, r));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_x_file"] = peak;
}
// Real time, because the work runs on pool threads and the processor time of the waiting benchmark
// thread would miss it.
BENCHMARK(BM_SealThroughRouter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenThroughRouter(benchmark::State& state) {
  Host h;
  const Bytes plain = file_bytes();
  // Sealed directly, outside the router and the timing. The id given here must be the one in the
  // row and in the request header below.
  auto sealed = vemo::local_mail::attachments::seal_attachment_as(h.state->mail_keys, "att-big",
                                                                  plain, "big.bin");
  if (!sealed || !*sealed) std::abort();
  insert(*h.state->db, "attachment",
         {{"attachment_id", "att-big"},
          {"attachment_ack", (*sealed)->fields.ack},
          {"attachment_key_version", 1}});
  // Only the content is kept for the loop; the reset on the next line drops the rest of the sealed
  // result.
  const Bytes content = std::move((*sealed)->content);
  sealed = {};
  const app_lib::Headers headers{{"x-attachment-id", "att-big"}, {"x-attachment-encrypted", "1"}};
  double peak = 0;
  for (auto _ : state) {
    Reply r;
    // The multiple is still taken of the plain size, kFileSize, although the body sent is the
    // sealed content.
    peak = std::max(peak, run_measured(h, "mail_open_attachment", content, headers, state, r));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_x_file"] = peak;
}
BENCHMARK(BM_OpenThroughRouter)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 attachments over 2,000 messages in 1,000 threads, names sealed under their own
// file keys; with `mixed`, half of them carry a MIME type that does not settle the kind, so
// their names are opened for the kind counts; otherwise every type settles it.
struct Library {
  tarnwick_test_support::TempSyncDb store{"attachments-bench"};
  vemo::local_mail::testing::MailKeyring ring{{1}};
  // Opened from ring, so it must stay declared after it.
  vemo::local_mail::MailKeys keys = ring.opened({1});

  explicit Library(bool mixed) {
    auto& db = store.db();
    vemo::local_mail::testing::create_mail_tables(db);
    auto done =
        db.with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
          char buf[64];
          for (int t = 0; t < 1000; ++t) {
            const std::string tid = "t" + std::to_string(t);
            insert(tx, "thread",
                   {{"thread_id", tid},
                    {"thread_updated", "2999-01-01T00:00:00.000Z"},
                    {"thread_subject", "Subject " + tid}});
          }
          for (int m = 0; m < 2000; ++m) {
            const std::string mid = "m" + std::to_string(m);
            // One second apart and all different: message 1999 gets 00:33:19. The minutes would
            // wrap, and times repeat, from 3600 messages on.
            std::snprintf(buf, sizeof buf, "2024-01-01T00:%02d:%02d.000Z", (m / 60) % 60, m % 60);
            insert(tx, "message",
                   {{"message_id", mid},
                    {"message_thread_id", "t" + std::to_string(m / 2)},
                    {"message_status", "accepted"},
                    {"message_sent", std::string(buf)}});
          }
          for (int a = 0; a < 10000; ++a) {
            const std::string aid = "a" + std::to_string(a);
            // One sealer per attachment gives both the sealed name and the wrapped key stored with
            // it, so the two belong together.
            const vemo::local_mail::testing::RowSealer s(ring, 1, aid);
            insert(
                tx, "attachment",
                {{"attachment_id", aid},
                 {"attachment_filename", s.field("attachment_filename", "Report " + aid + ".docx")},
                 {"attachment_mimeType", a % 2 || !mixed ? SqlValue("application/pdf")
                                                         : SqlValue("application/octet-stream")},
                 {"attachment_bytes", std::int64_t{a * 37}},
                 {"attachment_ack", s.wrapped()},
                 {"attachment_key_version", 1}});
            // Five attachments for each message: message 0 gets 0, 2000, 4000, 6000 and 8000.
            insert(tx, "message_attachment",
                   {{"message_attachment_id", "ma" + aid},
                    {"message_attachment_message_id", "m" + std::to_string(a % 2000)},
                    {"message_attachment_attachment_id", aid}});
          }
          return {};
        });
    if (!done) std::abort();
  }
};

void BM_LibraryPage(benchmark::State& state) {
  // Static, because the library calls this function several times, for each set of arguments and
  // while it settles the iteration count. Both stores are filled once, on the first call, before
  // any timing.
  static Library mixed(true);
  static Library settled(false);
  Library& lib = state.range(2) ? mixed : settled;
  namespace al = vemo::local_mail::attachments_list;
  const auto sort = static_cast<al::Sort>(state.range(0));
  std::optional<std::string> query;
  // Every seeded name begins with "Report", so the word narrows nothing and the total checked
  // below is 10000 with or without it.
  if (state.range(1)) query = "report";
  for (auto _ : state) {
    auto out = al::list(lib.store.db(), lib.keys, vemo::local_mail::archive_cutoff(), query,
                        std::nullopt, sort, 1, 20);
    if (!out || (*out)["total"] != 10000) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
// Args: sort (0 newest, 3 name), a word (every name opened), mixed MIME types.
BENCHMARK(BM_LibraryPage)
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({3, 0, 1})
    ->Args({0, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
