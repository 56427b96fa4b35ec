// The blocking-pool helper with jobs that own resources: whatever a job captures is
// released exactly once, after the job ran, whichever way the job is handed over.
#include "src/lib/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app_lib {
namespace {

struct Tracked {
  int value = 0;
};

// A job that owns a shared_ptr and a std::function (which itself owns heap state).
auto owning_job(std::shared_ptr<Tracked> tracked, std::function<int(int)> add) {
  return [tracked = std::move(tracked), add = std::move(add)] { return add(tracked->value); };
}

template <class Body>
auto run_on(Runtime& runtime, Body body) {
  using R = typename decltype(body())::value_type;
  std::promise<R> done;
  auto future = done.get_future();
  spawn_task(runtime, [body = std::move(body), &done]() mutable -> asio::awaitable<void> {
    auto pending = body();
    done.set_value(co_await std::move(pending));
  });
  return future.get();
}

TEST(RunBlockingTest, OwningJobsAreReleasedOnceAfterTheyRan) {
  Runtime runtime;
  auto tracked = std::make_shared<Tracked>(Tracked{41});
  auto heavy = std::make_shared<std::string>(1000, 'x');  // kept alive by the function
  std::function<int(int)> add = [heavy](int v) { return v + static_cast<int>(heavy->size()); };

  // Handed over as a temporary, as command bodies usually write it.
  auto first =
      run_on(runtime, [&]() -> asio::awaitable<BlockingResult<decltype(owning_job(tracked, add))>> {
        co_return co_await run_blocking(owning_job(tracked, add));
      });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1041);

  // Handed over as a named local, on an explicit runtime.
  auto second =
      run_on(runtime, [&]() -> asio::awaitable<BlockingResult<decltype(owning_job(tracked, add))>> {
        auto job = owning_job(tracked, add);
        co_return co_await run_blocking(runtime, std::move(job));
      });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1041);

  // Every copy the jobs held is gone, none twice (the sanitizers catch a double release).
  EXPECT_EQ(tracked.use_count(), 1);
  add = nullptr;
  EXPECT_EQ(heavy.use_count(), 1);
}

TEST(RunBlockingTest, ThrowingOwningJobReportsItsFailure) {
  Runtime runtime;
  auto tracked = std::make_shared<Tracked>();
  std::function<void()> fail = [] { throw std::runtime_error("disk \"gone\""); };
  auto r = run_on(runtime, [&]() -> asio::awaitable<BlockingResult<std::function<void()>>> {
    auto job = [tracked, fail]() -> void { fail(); };
    auto pending = run_blocking(std::move(job));
    auto out = co_await std::move(pending);
    co_return out;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.ends_with(" panicked with message \"disk \\\"gone\\\"\""))
      << r.error().text;
  EXPECT_EQ(tracked.use_count(), 1);
}

// Runs `body` as a job of the runtime's blocking pool, as a command's store work runs, and
// answers what it answered.
template <class Body>
auto on_pool(Runtime& runtime, Body body) {
  auto r = run_on(runtime, [&]() -> asio::awaitable<BlockingResult<Body>> {
    auto pending = run_blocking(runtime, body);
    auto out = co_await std::move(pending);
    co_return out;
  });
  EXPECT_TRUE(r);
  return r ? *r : decltype(body())();
}

// Counts how often each of n jobs ran.
struct JobCounts {
  explicit JobCounts(std::size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  bool each_once() const {
    for (const auto& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  }
};

TEST(ShareWorkTest, EveryJobRunsOnceWhereverItIsCalled) {
  Runtime runtime;
  for (std::size_t n : {0u, 1u, 2u, 7u, 300u}) {
    // From a pool job, with the other pool threads to help; from a thread serving no
    // runtime, alone.
    JobCounts pooled(n);
    EXPECT_TRUE(on_pool(runtime, [&] {
      share_work(n, 3, [&](std::size_t i) { pooled.runs[i].fetch_add(1); });
      return true;
    })) << n;
    EXPECT_TRUE(pooled.each_once()) << n;
    JobCounts alone(n);
    share_work(n, 3, [&](std::size_t i) { alone.runs[i].fetch_add(1); });
    EXPECT_TRUE(alone.each_once()) << n;
  }
}

TEST(ShareWorkTest, ABusyPoolLeavesTheWorkToTheCaller) {
  // The pool's one thread is the caller: the helpers it asks for can only start after it
  // returns, so it must not wait for them.
  Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 1});
  JobCounts counts(50);
  const auto caller = on_pool(runtime, [&] {
    std::vector<std::thread::id> ran(50);
    share_work(50, 3, [&](std::size_t i) {
      counts.runs[i].fetch_add(1);
      ran[i] = std::this_thread::get_id();
    });
    for (const auto& id : ran) {
      if (id != std::this_thread::get_id()) return false;
    }
    return true;
  });
  EXPECT_TRUE(caller);
  EXPECT_TRUE(counts.each_once());
}

TEST(ShareWorkTest, AJobsExceptionReachesTheCallerAfterTheOthersEnded) {
  Runtime runtime;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto caught = on_pool(runtime, [&] {
    try {
      share_work(40, 3, [&](std::size_t i) {
        running.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running.fetch_sub(1);
        if (i == 5) throw std::runtime_error("job 5 failed");
      });
    } catch (const std::runtime_error& e) {
      // No job is still running when the exception arrives.
      if (running.load() != 0) overlapped = true;
      return std::string(e.what());
    }
    return std::string();
  });
  EXPECT_EQ(caught, "job 5 failed");
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace app_lib
