// The router rows of the thread-view commands: "mail_local_threads", "mail_local_thread",
// "mail_local_thread_count" and "mail_local_thread_tags", all task commands over the
// registered state `S` (the application state). Add them to the program's command table:
//
//   auto rows = vemo::local_mail::commands::view_command_rows<vemo::AppState>();
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/view_commands.hpp"

namespace vemo::local_mail::commands {

// Has no default case; Archive leaves the switch and shares the final return, which also catches a
// value outside the enumerators.
inline rows::View to_view(app_lib::View view) {
  switch (view) {
    case app_lib::View::Inbox:
      return rows::View::Inbox;
    case app_lib::View::Pinned:
      return rows::View::Pinned;
    case app_lib::View::Archive:
      break;
  }
  return rows::View::Archive;
}

// Only the page size is settled here. The page goes on as it came, still optional, and
// threads_work turns the two into an offset. The lambda holds its values by copy, so the work does
// not depend on this coroutine's parameters.
template <class S>
asio::awaitable<Reply> mail_local_threads(S& state, app_lib::View view,
                                          std::optional<std::uint32_t> page,
                                          std::optional<std::uint32_t> per_page) {
  const std::uint32_t size = clamp_per_page(per_page);  // before the unlock check
  auto work = [v = to_view(view), page, size](vemo_sync_core::SyncDb& db, const MailKeys& keys) {
    return threads_work(db, keys, v, page, size);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// The id moves into the work, which therefore owns the text for as long as it runs. The keys are
// passed on because building a thread's document takes them.
template <class S>
asio::awaitable<Reply> mail_local_thread(S& state, std::string id) {
  auto work = [id = std::move(id)](vemo_sync_core::SyncDb& db, const MailKeys& keys) {
    return thread_work(db, keys, id);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// The work leaves the keys unnamed since counting needs none, yet it still goes through with_mail,
// so the same checks apply as for a listing.
template <class S>
asio::awaitable<Reply> mail_local_thread_count(S& state, app_lib::View view) {
  auto work = [v = to_view(view)](vemo_sync_core::SyncDb& db, const MailKeys&) {
    return thread_count_work(db, v);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// Like the count, this ignores the keys: the answer consists of tag ids alone. An id without tags
// yields an empty list, not null.
template <class S>
asio::awaitable<Reply> mail_local_thread_tags(S& state, std::string id) {
  auto work = [id = std::move(id)](vemo_sync_core::SyncDb& db, const MailKeys&) {
    return thread_tags_work(db, id);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// Each entry pairs a command name with its handler. The State and Arg items stand in the order of
// the handler's parameters, so a parameter added or moved there must be changed here too. The
// optional arguments are the page and its size; a view or an id is required.
template <class S>
std::vector<app_lib::CommandEntry> view_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  using OptU32 = std::optional<std::uint32_t>;
  return {
      task_command("mail_local_threads", mail_local_threads<S>, State<S>{},
                   Arg<app_lib::View>{"view"}, Arg<OptU32>{"page"}, Arg<OptU32>{"per_page"}),
      task_command("mail_local_thread", mail_local_thread<S>, State<S>{}, Arg<std::string>{"id"}),
      task_command("mail_local_thread_count", mail_local_thread_count<S>, State<S>{},
                   Arg<app_lib::View>{"view"}),
      task_command("mail_local_thread_tags", mail_local_thread_tags<S>, State<S>{},
                   Arg<std::string>{"id"}),
  };
}

}  // namespace vemo::local_mail::commands
