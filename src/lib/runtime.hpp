// The threads behind the shell, other than the main thread: the asynchronous runtime
// that runs "task" commands and background services as C++20 coroutines, and the
// blocking worker pool for store and file work. This header stays free of Asio; the
// coroutine helpers (spawning, awaiting pool work) are in src/lib/task.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace app_lib {

struct RuntimeOptions {
  unsigned task_threads = 2;      // threads running the coroutine runtime
  unsigned blocking_threads = 4;  // threads of the blocking worker pool
};

// Owns the runtime's threads; stops and joins them when destroyed. Tasks still queued
// then never run.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context& io();
  [[nodiscard]] boost::asio::thread_pool& blocking_pool();
  // How many threads the blocking pool has.
  [[nodiscard]] unsigned blocking_threads() const;

  // A fresh numeric id for a task or a pool job (what failure texts name).
  [[nodiscard]] std::uint64_t next_task_id();
  // True once the runtime has begun shutting down: pool jobs not yet started are then
  // answered as cancelled instead of run.
  [[nodiscard]] bool stopping() const;

  // The runtime whose thread (task thread or pool thread) is calling, or nullptr.
  [[nodiscard]] static Runtime* current();
  // Marks the calling thread as serving `runtime` (pool jobs do this while they run);
  // returns the previous mark.
  static Runtime* enter(Runtime* runtime);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs job(i) once for every i in [0, n) and returns when all have run: on the calling
// thread, and meanwhile on as many as `helpers` threads of the blocking pool of the runtime
// the calling thread serves (Runtime::current()) that pick a job up while some are left.
// The caller never waits for a pool thread that has not started, so a busy pool, a pool job
// calling it, or a thread serving no runtime (all jobs run on it) just means less help.
// Jobs may run in any order and side by side; they must only touch what is theirs. An
// exception a job throws is thrown here once every started job has ended (the first one
// caught when several throw); jobs not yet started are then skipped.
void share_work(std::size_t n, unsigned helpers, const std::function<void(std::size_t)>& job);

// How a task or pool job that did not answer is reported to the interface.
// "task 7 panicked with message \"boom\"", "task 7 panicked", "task 7 was cancelled".
[[nodiscard]] std::string task_panicked_text(std::uint64_t id,
                                             std::optional<std::string_view> message);
[[nodiscard]] std::string task_cancelled_text(std::uint64_t id);

// The failure of a pool job or task that ended through a fault instead of answering.
struct TaskFailure {
  std::string text;  // one of the texts above
};

}  // namespace app_lib
