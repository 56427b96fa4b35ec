// The frame every local-mail command runs in: refuse while the vault is locked, take a
// snapshot (a second reference to the database handle and a private copy of the opened
// mail keys), run the store work on the blocking pool, and answer its JSON value or the
// failure's text. A command body is then a few lines: read the arguments (the router
// does), prepare what must be prepared on the task, and hand a store work to `with_mail`.
//
// The frame is written over the state type `S`, the application state registered with the
// shell. It uses these members of it:
//   bool unlocked() const                       whether the data key is held
//   std::shared_ptr<SyncDb-derived> db          the one database handle
//   std::mutex mail_keys_mu; MailKeys mail_keys the opened mail keys (guarded)
//   tag_names                                   the shared tag-name cache (with_tags only)
//   sync_service.request()                      asks for a sync cycle (write_thread only)
// Locks are taken one at a time and never held across an await: the data-key check, then
// the mail keys for the copy.
//
// Heavy (Asio coroutines): include it only in the .cpp files that define command rows.
// With g++ 12, a temporary with a destructor inside a co_await expression is destroyed
// twice; every argument of an awaited call is therefore a named local, moved in.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "src/lib/request.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::commands {

namespace asio = boost::asio;
using app_lib::Reply;
// Answers keep their members in the order they are built.
using json = nlohmann::ordered_json;

// Succeeds while the data key is held; otherwise Locked. Reads nothing else.
template <class S>
[[nodiscard]] AppResult<void> require_unlocked(const S& state) {
  if (!state.unlocked()) return app_fail(AppError::locked());
  return {};
}

// What one store work runs with. The keys are a private copy, zeroed when it goes.
struct Snapshot {
  std::shared_ptr<vemo_sync_core::SyncDb> db;
  MailKeys keys;
};

template <class S>
[[nodiscard]] Snapshot take_snapshot(S& state) {
  Snapshot snap{state.db, {}};
  std::lock_guard lock(state.mail_keys_mu);
  snap.keys = copy_mail_keys(state.mail_keys);
  return snap;
}

// The outcome of a store work on the pool: its answer, or the pool's failure text.
using WorkOutcome = std::expected<AppResult<json>, app_lib::TaskFailure>;

// Runs `work(db, keys, extra...)` on the blocking pool with the snapshot; the keys are
// wiped when the work returns, whatever it answered (and with the job when it never runs).
template <class Work, class... Extra>
asio::awaitable<WorkOutcome> run_work(Snapshot snap, Work work, Extra... extra) {
  auto job = [snap = std::move(snap), work = std::move(work),
              rest = std::tuple<Extra...>(std::move(extra)...)]() mutable -> AppResult<json> {
    MailKeys keys = std::move(snap.keys);
    auto db = std::move(snap.db);
    return std::apply([&](auto&... more) { return work(*db, std::as_const(keys), more...); }, rest);
  };
  auto pending = app_lib::run_blocking(std::move(job));
  auto done = co_await std::move(pending);
  WorkOutcome out =
      done ? WorkOutcome(std::move(*done)) : WorkOutcome(std::unexpected(std::move(done.error())));
  co_return out;
}

// The outcome of a store work as the interface's reply: its value, its error's text, or
// the pool's own text when the work ended through a fault.
inline Reply to_reply(const WorkOutcome& out) {
  if (!out) return Reply::failure(out.error().text);
  if (!*out) return Reply::failure(out->error().to_string());
  return Reply::json(**out);
}

// The frame of one command: `work(SyncDb&, const MailKeys&)` answers AppResult<json>.
template <class S, class Work>
asio::awaitable<Reply> with_mail(S& state, Work work) {
  if (auto unlocked = require_unlocked(state); !unlocked) {
    co_return Reply::failure(unlocked.error().to_string());
  }
  Snapshot snap = take_snapshot(state);
  auto pending = run_work(std::move(snap), std::move(work));
  auto out = co_await std::move(pending);
  co_return to_reply(out);
}

// The same, also handing the work the shared tag-name cache:
// `work(SyncDb&, const MailKeys&, tag-name handle)`.
template <class S, class Work>
asio::awaitable<Reply> with_tags(S& state, Work work) {
  if (auto unlocked = require_unlocked(state); !unlocked) {
    co_return Reply::failure(unlocked.error().to_string());
  }
  Snapshot snap = take_snapshot(state);
  auto tag_names = state.tag_names;
  auto pending = run_work(std::move(snap), std::move(work), std::move(tag_names));
  auto out = co_await std::move(pending);
  co_return to_reply(out);
}

// A thread write: `work(SyncDb&, const MailKeys&)` answers AppResult<bool>, true when a
// row matched. Then a sync cycle is asked for (its answer ignored) and the patch is the
// reply; otherwise the reply is null. A failed write asks for nothing.
template <class S, class Work>
asio::awaitable<Reply> write_thread(S& state, Work work, json patch) {
  auto as_json = [work = std::move(work)](vemo_sync_core::SyncDb& db,
                                          const MailKeys& keys) mutable -> AppResult<json> {
    auto changed = work(db, keys);
    if (!changed) return app_fail(changed.error());
    return json(*changed);
  };
  auto pending = with_mail(state, std::move(as_json));
  Reply reply = co_await std::move(pending);
  if (reply.kind != Reply::Kind::Json) co_return reply;
  if (reply.value != true) co_return Reply::json(nullptr);
  (void)state.sync_service.request();
  co_return Reply::json(std::move(patch));
}

}  // namespace vemo::local_mail::commands
