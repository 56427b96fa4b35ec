// Coroutine helpers of the runtime: starting a task and running blocking work on the
// worker pool from inside one. Heavy (Asio); include it only in .cpp files that write
// task bodies or services, never in a widely included header.
//
//   asio::awaitable<Reply> body(...) {
//     auto rows = co_await app_lib::run_blocking([db] { return db->query(...); });
//     if (!rows) co_return Reply::failure(rows.error().text);  // "task 3 panicked ..."
//     ...
//   }
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/lib/runtime.hpp"

namespace app_lib {

namespace asio = boost::asio;

namespace detail {

// Runs `f` and turns an escaping exception into the failure text of task `id`.
template <class F, class R = std::invoke_result_t<F&>>
std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, TaskFailure> run_caught(
    F& f, std::uint64_t id) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return std::monostate{};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(TaskFailure{task_panicked_text(id, e.what())});
  } catch (...) {
    return std::unexpected(TaskFailure{task_panicked_text(id, std::nullopt)});
  }
}

}  // namespace detail

// The result of run_blocking: the job's value (std::monostate for a void job), or the
// failure text when it threw or was cancelled by the runtime's shutdown.
template <class F>
using BlockingResult = std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                                        std::monostate, std::invoke_result_t<F&>>,
                                     TaskFailure>;

// Runs `f` on `runtime`'s blocking pool and resumes the calling coroutine on its own
// executor with the outcome. `f` runs from start to finish on one pool thread.
//
// The job is owned in one place only: a heap holder owned by this coroutine's frame, which
// outlives the pool job (the frame stays suspended until the job's outcome resumes it, and
// the runtime joins its pool before it drops suspended frames). Everything handed to Asio
// (the initiation, the pool job) carries only a pointer to the holder: g++ 12 copies the
// temporaries of a co_await expression bit for bit and destroys both copies, which is
// harmless for a pointer and a double release for anything that owns (a shared_ptr, a
// std::function). For the same reason every awaited value here is a named local.
template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(Runtime& runtime, F f) {
  using Out = BlockingResult<F>;
  struct Job {
    Runtime* runtime;
    std::uint64_t id;
    F f;
  };
  auto job = std::make_unique<Job>(Job{&runtime, runtime.next_task_id(), std::move(f)});
  Job* const held = job.get();
  auto initiate = [held](auto handler) {
    asio::post(held->runtime->blocking_pool(), [held, handler = std::move(handler)]() mutable {
      Runtime* previous = Runtime::enter(held->runtime);
      Out out = held->runtime->stopping()
                    ? Out(std::unexpected(TaskFailure{task_cancelled_text(held->id)}))
                    : detail::run_caught(held->f, held->id);
      Runtime::enter(previous);
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  auto pending =
      asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(initiate, asio::use_awaitable);
  Out out = co_await std::move(pending);
  co_return out;
}

// The same on the runtime that runs the calling task (a command body or a service); call
// it only from a task of a Runtime (or a job on its pool).
template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(F f) {
  auto pending = run_blocking(*Runtime::current(), std::move(f));
  BlockingResult<F> out = co_await std::move(pending);
  co_return out;
}

// Starts `make()`'s coroutine as task `id` (drawn from runtime.next_task_id()) of
// `runtime` and returns at once. An exception escaping the task ends that task only;
// `on_fault` receives its failure text ("task N panicked with message ...").
template <class Make, class OnFault>
void spawn_task(Runtime& runtime, std::uint64_t id, Make make, OnFault on_fault) {
  asio::co_spawn(runtime.io(), std::move(make),
                 [id, on_fault = std::move(on_fault)](std::exception_ptr e, auto&&...) mutable {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     on_fault(task_panicked_text(id, ex.what()));
                   } catch (...) {
                     on_fault(task_panicked_text(id, std::nullopt));
                   }
                 });
}

// The same under a fresh task id.
template <class Make, class OnFault>
void spawn_task(Runtime& runtime, Make make, OnFault on_fault) {
  spawn_task(runtime, runtime.next_task_id(), std::move(make), std::move(on_fault));
}

template <class Make>
void spawn_task(Runtime& runtime, Make make) {
  spawn_task(runtime, std::move(make), [](const std::string&) {});
}

}  // namespace app_lib

#include "src/lib/router.hpp"

namespace app_lib {
namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {
  using result = T;
};

// Wipes the request's raw body when the task's frame goes, however the task ended.
struct WipeBodyAtEnd {
  Request& request;
  ~WipeBodyAtEnd() { wipe_body(request); }
};

// Answers "task N was cancelled" when the task's frame goes without having answered.
struct CancelledUnlessAnswered {
  Responder responder;
  std::uint64_t id;
  ~CancelledUnlessAnswered() {
    if (!responder.answered() && !std::uncaught_exceptions()) {
      responder.respond(Reply::failure(task_cancelled_text(id)));
    }
  }
};

template <class F, class... S>
asio::awaitable<Reply> run_task_body(std::string_view name, const Call& call, F& body,
                                     const S&... params) {
  HeldArgs<S...> held;
  std::string error;
  if (!read_args<S...>(name, call, held, error, params...)) co_return Reply::failure(error);
  using R = decltype(call_body<F, S...>(body, held));
  if constexpr (is_awaitable<R>::value) {
    if constexpr (std::is_void_v<typename is_awaitable<R>::result>) {
      co_await call_body<F, S...>(body, held);
      co_return Reply::json(nullptr);
    } else {
      co_return to_reply(co_await call_body<F, S...>(body, held));
    }
  } else if constexpr (std::is_void_v<R>) {
    call_body<F, S...>(body, held);
    co_return Reply::json(nullptr);
  } else {
    co_return to_reply(call_body<F, S...>(body, held));
  }
}

}  // namespace detail

// A row whose body runs as a task on the asynchronous runtime: the router moves the
// request into the task and returns at once; the task answers when it ends, so replies
// come in the order tasks finish. An exception escaping the body answers the task's
// failure text ("task N panicked with message ...") and the runtime goes on.
template <class F, class... S>
CommandEntry task_command(std::string_view name, F body, S... params) {
  return CommandEntry{
      name, CommandKind::Task, [name, body, params...](Call call) {
        Runtime& runtime = call.app.runtime();
        Responder responder = call.request.responder;
        const std::uint64_t id = runtime.next_task_id();
        spawn_task(
            runtime, id,
            [name, body, params..., id, call = std::move(call)]() mutable -> asio::awaitable<void> {
              detail::WipeBodyAtEnd wipe{call.request};
              // A task the runtime drops while shutting down still answers its caller.
              detail::CancelledUnlessAnswered guard{call.request.responder, id};
              Reply reply = co_await detail::run_task_body(name, call, body, params...);
              wipe_body(call.request);  // done with the file: gone before the caller hears back
              call.request.responder.respond(std::move(reply));
            },
            [responder](const std::string& text) { responder.respond(Reply::failure(text)); });
      }};
}

}  // namespace app_lib
