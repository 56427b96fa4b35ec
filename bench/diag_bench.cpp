// Diagnostics throughput: events written to a real log file from 8 threads, and the
// scrubber's rate over 1 MB of mixed text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "src/diagnostics/diag_logger.hpp"
#include "src/diagnostics/event.hpp"
#include "src/diagnostics/scrub.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = vemo_sync_core::logging;

// Times event logging into a DiagLogger, and scrub over generated text. For logging, thread 0
// alone sets up the shared globals, installs the logger as sink before the loop and restores the
// previous sink after it. LogDir owns the temporary directory: it aborts when none can be made and
// removes the whole tree when destroyed.
struct LogDir {
  LogDir() {
    std::string t = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~LogDir() { fs::remove_all(path); }
  fs::path path;
};

LogDir* g_dir = nullptr;
std::shared_ptr<diagnostics::DiagLogger> g_logger;
std::shared_ptr<logging::Sink> g_previous;

void BM_Event(benchmark::State& state) {
  // The library holds all threads at the start and end of the loop, so the others log only while
  // thread 0's set-up stands.
  if (state.thread_index() == 0) {
    g_dir = new LogDir;
    g_logger = std::make_shared<diagnostics::DiagLogger>(g_dir->path);  // the real cap
    g_previous = logging::set_sink(g_logger);
    logging::set_max_level(logging::Level::Info);
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    diagnostics::Fields f;
    f.error_name = diagnostics::token("Timeout");
    f.duration_ms = 60000;
    f.count = i++;
    diagnostics::event(diagnostics::Level::Warn, "sync.timeout", std::move(f));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The old sink returns first, so new events stop going to the logger before its reference is
    // dropped and its directory deleted.
    logging::set_sink(g_previous);
    g_logger.reset();
    delete g_dir;
    g_dir = nullptr;
  }
}
BENCHMARK(BM_Event)->Threads(1)->Threads(8)->UseRealTime();

// About 1 MB of log-like text: prose with URLs, addresses, IPs, host:port and tokens.
std::string mixed_text() {
  const char* parts[] = {
      "connection to the hub failed after a timeout; ",
      "see https://hub.example.org/sync?token=abc for details ",
      "reply from Ann Smith <ann@example.org> about the invoice ",
      "peer [2001:db8::1]:443 closed ",
      "from 192.0.2.10:8080 to 198.51.100.7 ",
      "mail.example.org:993 refused ",
      "key 0123456789abcdefghijklmnopqrstuvwxyzABCDEF ",
      "at 12:30:45 today the ratio a::b held ",
      "plain words of an ordinary error message ",
      "\u00e9t\u00e9 \u00fcber na\u00efve caf\u00e9 ",
  };
  // The fixed seed gives the same text on every run, so rates stay comparable.
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < (1u << 20)) out += parts[rng() % std::size(parts)];
  // The text may pass 1,048,576 bytes by part of one phrase, hence the byte count is taken from
  // its real size.
  return out;
}

void BM_Scrub1MB(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Scrub1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
