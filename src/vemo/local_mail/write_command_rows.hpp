// The router rows of the thread-write commands: "mail_local_set_read",
// "mail_local_set_done", "mail_local_set_pinned" and "mail_local_set_subject", all task
// commands over the registered state `S` (the application state). Each answers its small
// patch object when a thread row matched (and then asks for a sync cycle), null when none
// did, or the failure's text.
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <string>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/subject.hpp"
#include "src/vemo/local_mail/writes.hpp"

namespace vemo::local_mail::commands {

template <class S>
asio::awaitable<Reply> mail_local_set_read(S& state, std::string id, bool read) {
  json patch = {{"id", id}, {"new", !read}};
  auto work = [id = std::move(id), read](vemo_sync_core::SyncDb& db, const MailKeys&) {
    return writes::set_read(db, id, read);
  };
  auto pending = write_thread(state, std::move(work), std::move(patch));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_set_done(S& state, std::string id, bool done) {
  json patch = {{"done", done}, {"id", id}};
  auto work = [id = std::move(id), done](vemo_sync_core::SyncDb& db, const MailKeys&) {
    // Done or not, the pin goes: a thread is filed in exactly one view.
    return writes::update_thread(db, id, "thread_done = ?, thread_pinned = 0",
                                 vemo_sync_core::Params{std::int64_t{done ? 1 : 0}});
  };
  auto pending = write_thread(state, std::move(work), std::move(patch));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_set_pinned(S& state, std::string id, bool pinned) {
  json patch = {{"id", id}, {"pin", pinned}};
  auto work = [id = std::move(id), pinned](vemo_sync_core::SyncDb& db, const MailKeys&) {
    // Pinning takes the thread out of the archive; unpinning leaves done as it was.
    return writes::update_thread(
        db, id, pinned ? "thread_pinned = 1, thread_done = 0" : "thread_pinned = 0", {});
  };
  auto pending = write_thread(state, std::move(work), std::move(patch));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_set_subject(S& state, std::string id, std::string subject) {
  json patch = {{"updated", true}};
  auto work = [id = std::move(id), subject = std::move(subject)](vemo_sync_core::SyncDb& db,
                                                                 const MailKeys& keys) {
    return subject::set_subject(db, keys, id, subject);
  };
  auto pending = write_thread(state, std::move(work), std::move(patch));
  co_return co_await std::move(pending);
}

template <class S>
std::vector<app_lib::CommandEntry> write_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  return {
      task_command("mail_local_set_read", mail_local_set_read<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<bool>{"read"}),
      task_command("mail_local_set_done", mail_local_set_done<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<bool>{"done"}),
      task_command("mail_local_set_pinned", mail_local_set_pinned<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<bool>{"pinned"}),
      task_command("mail_local_set_subject", mail_local_set_subject<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<std::string>{"subject"}),
  };
}

}  // namespace vemo::local_mail::commands
