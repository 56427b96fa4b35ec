// The blocking-pool helper with jobs that own resources: whatever a job captures is
// released exactly once, after the job ran, whichever way the job is handed over.
#include "src/lib/task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace app_lib
