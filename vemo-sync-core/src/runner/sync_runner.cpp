#include "vemo-sync-core/src/runner/sync_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/runner/runner_loop.hpp"

namespace vemo_sync_core {
namespace asio = boost::asio;

// ---- Notifier -------------------------------------------------------------------------

void Notifier::notify() {
  std::lock_guard lock(mu_);
  stored_ = true;
  if (waiter_) {
    // Timers are not thread-safe: the cancel runs on the waiter's own executor.
    asio::post(waiter_->get_executor(), [timer = waiter_] { timer->cancel(); });
  }
}

bool Notifier::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(stored_, false);
}

asio::awaitable<void> Notifier::wait(bool* taken) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (stored_) {
        stored_ = false;
        if (taken != nullptr) *taken = true;
        co_return;
      }
      timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      waiter_ = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      if (waiter_ == timer) waiter_.reset();
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      // Abandoned by a race that something else won: the wake-up stays stored.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// ---- The runner -----------------------------------------------------------------------

struct SyncRunner::LoopTask {
  std::shared_ptr<Shared> shared;
};

namespace {

asio::awaitable<void> wait_finished_on_strand(std::shared_ptr<SyncRunner::Shared> shared) {
  while (!shared->finished.load()) co_await shared->finished_signal.wait();
}

// A notifier's wait must run on one strand with its wake-ups; start and stop may be called
// from any executor, so the wait for the task's end runs on the task's strand.
asio::awaitable<void> wait_finished(std::shared_ptr<SyncRunner::Shared> shared) {
  co_await asio::co_spawn(shared->strand, wait_finished_on_strand(shared), asio::use_awaitable);
}

}  // namespace

SyncRunner::SyncRunner(std::shared_ptr<SyncEngine> engine, SyncConfig config, RunnerTiming timing)
    : engine_(std::move(engine)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      trigger_(std::make_shared<Notifier>()),
      config_(config),
      timing_(std::move(timing)) {}

SyncRunner::~SyncRunner() {
  // Being destroyed: nobody else can hold the slot, so it is taken without the lock.
  if (auto task = std::move(loop_task_)) {
    running_->store(false);
    task->shared->stop.notify();
  }
}

asio::awaitable<void> SyncRunner::start() {
  auto permit = co_await loop_task_lock_.acquire();
  if (running_->load()) co_return;
  if (loop_task_) {
    // A task that ended by itself (a refusal, or reconnection given up).
    co_await wait_finished(loop_task_->shared);
    loop_task_.reset();
  }
  running_->store(true);
  logging::info(kRunnerLogTarget, "Starting sync runner");

  // The loop's waits hand wake-ups between threads through timers; a strand keeps each
  // hand-over ordered after the wait it is meant for.
  auto shared = std::make_shared<Shared>(asio::make_strand(co_await asio::this_coro::executor));
  shared->engine = engine_;
  shared->config = config_;
  shared->timing = timing_;
  shared->running = running_;
  shared->trigger = trigger_;
  asio::co_spawn(shared->strand, run_loop_task(shared), [shared](std::exception_ptr) {
    shared->finished.store(true);
    shared->finished_signal.notify();
  });
  loop_task_ = std::make_unique<LoopTask>(LoopTask{std::move(shared)});
}

asio::awaitable<void> SyncRunner::stop() {
  auto permit = co_await loop_task_lock_.acquire();
  if (!loop_task_) co_return;
  logging::info(kRunnerLogTarget, "Stopping sync runner");
  running_->store(false);
  loop_task_->shared->stop.notify();
  co_await wait_finished(loop_task_->shared);
  loop_task_.reset();
}

bool SyncRunner::in_exchange() const {
  return loop_task_ && loop_task_->shared->in_exchange.load();
}

void SyncRunner::request_sync() {
  if (!running_->load()) {
    logging::debug(kRunnerLogTarget, "Sync runner not running, ignoring sync request");
    return;
  }
  logging::debug(kRunnerLogTarget, "Requesting sync via notification");
  trigger_->notify();
}

}  // namespace vemo_sync_core
