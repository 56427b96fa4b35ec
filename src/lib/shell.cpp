/*
 * Runs posted jobs one by one on a single thread and uses that thread to hand requests to the
 * router. deliver() only queues and returns; the reply comes later through the request's
 * Responder, also when the router takes no such name. The queue's lock is released before a job
 * runs, so a job may itself post another.
 */
#include "src/lib/shell.hpp"

namespace app_lib {

// thread_ is the last member declared, so the mutex, queue and flag exist before loop() reads
// them.
MainThread::MainThread() : thread_([this] { loop(); }) {}

MainThread::~MainThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MainThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void MainThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // A stop request alone does not end the loop: jobs still queued run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Shell::Shell(AppPaths paths, std::shared_ptr<EventSink> events, const Router& router,
             RuntimeOptions runtime)
    : runtime_(std::make_unique<Runtime>(runtime)),
      app_(std::move(paths), std::move(events), runtime_.get()),
      router_(router),
      main_(std::make_unique<MainThread>()) {}

Shell::~Shell() {
  // No command runs any more; background services stop and the state goes while the
  // runtime can still run their last steps; then the runtime ends.
  main_.reset();
  app_.shut_down();
  runtime_.reset();
}

void Shell::deliver(Request request) {
  main_->post([this, request = std::move(request)]() mutable {
    // Both are copied out because the request is moved into the Call, and a refused name still
    // needs an answer.
    Responder responder = request.responder;
    std::string name = request.command;
    if (!router_.route(Call{app_, std::move(request)})) {
      responder.respond(Reply::failure(not_found_text(name)));
    }
  });
}

}  // namespace app_lib
