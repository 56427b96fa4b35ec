#include "src/lib/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace app_lib {
namespace asio = boost::asio;
namespace {

thread_local Runtime* t_current = nullptr;

// The fault's text as a quoted literal: in double quotes, with quotes, backslashes and
// control characters escaped, so a fault text can never break the failure line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions o)
      : blocking_threads(o.blocking_threads == 0 ? 1 : o.blocking_threads),
        pool(blocking_threads) {}
  unsigned blocking_threads;
  asio::io_context io;
  asio::thread_pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> task_threads;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  const unsigned n = options.task_threads == 0 ? 1 : options.task_threads;
  for (unsigned i = 0; i < n; ++i) {
    impl_->task_threads.emplace_back([this] {
      t_current = this;
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() {
  impl_->stopping.store(true);
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->task_threads) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
unsigned Runtime::blocking_threads() const { return impl_->blocking_threads; }
std::uint64_t Runtime::next_task_id() { return impl_->next_id.fetch_add(1); }
bool Runtime::stopping() const { return impl_->stopping.load(); }
Runtime* Runtime::current() { return t_current; }
Runtime* Runtime::enter(Runtime* runtime) { return std::exchange(t_current, runtime); }

namespace {

// The state of one share_work call, shared with the pool threads asked to help. A helper
// that starts after every job was claimed touches only this, never the caller's job, so it
// may outlive the call (kept alive by its own reference).
struct SharedWork {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* job = nullptr;  // valid while a claim is running
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable finished_cv;
  std::size_t finished = 0;  // guarded by mu: claimed jobs that have ended
  std::exception_ptr error;  // guarded by mu: the first exception a job threw

  // Claims and runs jobs until none is left.
  void run_claims() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      std::exception_ptr thrown;
      if (!failed.load()) {
        try {
          (*job)(i);
        } catch (...) {
          thrown = std::current_exception();
          failed.store(true);
        }
      }
      std::lock_guard lock(mu);
      if (thrown && !error) error = std::move(thrown);
      if (++finished == n) finished_cv.notify_all();
    }
  }
};

}  // namespace

void share_work(std::size_t n, unsigned helpers, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr || helpers == 0 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  auto shared = std::make_shared<SharedWork>();
  shared->n = n;
  shared->job = &job;
  const std::size_t asked = std::min<std::size_t>({helpers, n - 1, runtime->blocking_threads()});
  for (std::size_t h = 0; h < asked; ++h) {
    try {
      asio::post(runtime->blocking_pool(), [shared] { shared->run_claims(); });
    } catch (...) {
      break;  // less help; the helpers asked already find the jobs through `shared`
    }
  }
  shared->run_claims();
  std::unique_lock lock(shared->mu);
  shared->finished_cv.wait(lock, [&] { return shared->finished == n; });
  if (shared->error) std::rethrow_exception(shared->error);
}

std::string task_panicked_text(std::uint64_t id, std::optional<std::string_view> message) {
  std::string out = "task " + std::to_string(id) + " panicked";
  if (message) out += " with message " + quoted(*message);
  return out;
}

std::string task_cancelled_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

}  // namespace app_lib
