// An asynchronous runtime on a thread of its own, for tests that drive coroutines from
// the test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace tarnwick_test_support {

class IoThread {
 public:
  IoThread() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  // Stops the runtime; coroutines still suspended are destroyed with it.
  ~IoThread() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Starts `task` on the runtime; the future holds its result (or its exception). Any
  // movable result type will do, default-constructible or not.
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    boost::asio::co_spawn(ioc_, settle(std::move(task), std::move(promise)), boost::asio::detached);
    return result;
  }
  // Runs `task` on the runtime and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

 private:
  // Completes `promise` with what `task` ends with. A task destroyed unfinished (the runtime
  // stopped) leaves the promise broken.
  template <typename T>
  static boost::asio::awaitable<void> settle(boost::asio::awaitable<T> task,
                                             std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tarnwick_test_support
