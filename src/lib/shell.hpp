// The Linux shell without a window: the main thread that delivers requests to the router
// one at a time (so a synchronous command blocks the next), the runtime behind task
// commands, and the application handle. The window front end feeds deliver().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "src/lib/app_handle.hpp"
#include "src/lib/request.hpp"
#include "src/lib/router.hpp"
#include "src/lib/runtime.hpp"

namespace app_lib {

// A thread that runs posted jobs in order, one at a time.
class MainThread {
 public:
  MainThread();
  ~MainThread();  // runs what is queued, then joins
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  void post(std::function<void()> job);
  [[nodiscard]] bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

class Shell {
 public:
  // `router` must outlive the shell.
  Shell(AppPaths paths, std::shared_ptr<EventSink> events, const Router& router,
        RuntimeOptions runtime = {});
  ~Shell();

  [[nodiscard]] const AppHandle& app() const { return app_; }
  [[nodiscard]] Runtime& runtime() { return *runtime_; }
  [[nodiscard]] MainThread& main_thread() { return *main_; }

  // Queues the request for the main thread, where the router takes it; a name it does
  // not know is answered with "Command X not found".
  void deliver(Request request);

 private:
  // Declared so that destruction stops the main thread first (no new tasks), then the
  // runtime (which joins its threads).
  std::unique_ptr<Runtime> runtime_;
  AppHandle app_;
  const Router& router_;
  std::unique_ptr<MainThread> main_;
};

}  // namespace app_lib
