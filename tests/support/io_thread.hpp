// An asynchronous runtime on a thread of its own, for tests that drive coroutines from
// the test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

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

  // Starts `task` on the runtime; the future holds its result.
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
  }
  // Runs `task` on the runtime and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tarnwick_test_support
