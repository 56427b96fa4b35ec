#include "src/lib/runtime.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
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
  explicit Impl(RuntimeOptions o) : pool(o.blocking_threads == 0 ? 1 : o.blocking_threads) {}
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
std::uint64_t Runtime::next_task_id() { return impl_->next_id.fetch_add(1); }
bool Runtime::stopping() const { return impl_->stopping.load(); }
Runtime* Runtime::current() { return t_current; }
Runtime* Runtime::enter(Runtime* runtime) { return std::exchange(t_current, runtime); }

std::string task_panicked_text(std::uint64_t id, std::optional<std::string_view> message) {
  std::string out = "task " + std::to_string(id) + " panicked";
  if (message) out += " with message " + quoted(*message);
  return out;
}

std::string task_cancelled_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

}  // namespace app_lib
