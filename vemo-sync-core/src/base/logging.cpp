/*
 * Routes log records from any thread to one replaceable sink shared by the process. A write first
 * passes a lock-free check of sink presence and level, then takes its own reference to the sink
 * under the mutex and delivers after unlocking. The capture classes plug into the same slot to
 * collect records in memory.
 */
#include "vemo-sync-core/src/base/logging.hpp"

#include <atomic>

namespace vemo_sync_core::logging {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mu
// Mirrors whether g_sink is set, so that enabled() needs no lock. It is only a hint, and write()
// checks the pointer again.
std::atomic<bool> g_has_sink{false};
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  g_has_sink.store(sink != nullptr);
  return std::exchange(g_sink, std::move(sink));
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

bool enabled(Level level) {
  // Higher numbers are more verbose: at the default Debug (4), Info (3) passes and Trace (5) is
  // dropped.
  return g_has_sink.load(std::memory_order_relaxed) &&
         static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    // The copy keeps the sink alive if another thread replaces it meanwhile, and calling it
    // unlocked lets a sink log or call set_sink without deadlocking.
    sink = g_sink;
  }
  if (!sink) return;
  sink->write(Record{level, std::string(target), std::move(message), std::move(fields)});
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

CaptureScope::CaptureScope() : sink_(std::make_shared<CaptureSink>()) {
  previous_ = set_sink(sink_);
}

// Nested scopes must end in reverse order, or an outer sink is restored wrongly.
CaptureScope::~CaptureScope() { set_sink(std::move(previous_)); }

}  // namespace vemo_sync_core::logging
