// The router rows of the contact and draft commands, all task commands over the registered
// state `S` (the application state): "mail_local_contacts", "mail_local_create_contact",
// "mail_local_update_contact", "mail_local_accept_sender", "mail_local_save_draft" and
// "mail_local_draft_pushed". Add them to the program's command table:
//
//   auto rows = vemo::local_mail::commands::draft_command_rows<vemo::AppState>();
//
// A write whose answer shows it took effect (a document, or true) asks the sync service for
// a cycle before answering; a refused or failed write, or an empty answer, asks for nothing.
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/contacts.hpp"
#include "src/vemo/local_mail/drafts.hpp"

namespace app_lib {

template <>
struct ArgReader<vemo::local_mail::contacts::NewContact> {
  static std::expected<vemo::local_mail::contacts::NewContact, std::string> read(
      const nlohmann::json& v) {
    return vemo::local_mail::contacts::parse_new_contact(v);
  }
};
template <>
struct ArgReader<vemo::local_mail::contacts::ContactChanges> {
  static std::expected<vemo::local_mail::contacts::ContactChanges, std::string> read(
      const nlohmann::json& v) {
    return vemo::local_mail::contacts::parse_contact_changes(v);
  }
};
template <>
struct ArgReader<vemo::local_mail::drafts::Draft> {
  static std::expected<vemo::local_mail::drafts::Draft, std::string> read(const nlohmann::json& v) {
    return vemo::local_mail::drafts::parse_draft(v);
  }
};

}  // namespace app_lib

namespace vemo::local_mail::commands {

// A store answer as JSON: an absent document is null.
inline json optional_json(std::optional<json> value) {
  return value ? std::move(*value) : json(nullptr);
}

// Runs a write's work in the frame; when `took_effect(answer)` asks for a sync cycle (its
// own answer ignored) before the reply goes out.
template <class S, class Work, class TookEffect>
asio::awaitable<Reply> write_then_sync(S& state, Work work, TookEffect took_effect) {
  auto pending = with_mail(state, std::move(work));
  Reply reply = co_await std::move(pending);
  if (reply.kind == Reply::Kind::Json && took_effect(reply.value)) {
    (void)state.sync_service.request();
  }
  co_return reply;
}

inline bool is_document(const json& answer) { return !answer.is_null(); }
inline bool is_true(const json& answer) { return answer == true; }

template <class S>
asio::awaitable<Reply> mail_local_contacts(S& state) {
  auto work = [](vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto list = contacts::contacts(db);
    if (!list) return app_fail(list.error());
    return optional_json(std::move(*list));
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_create_contact(S& state, contacts::NewContact contact) {
  auto work = [contact = std::move(contact)](vemo_sync_core::SyncDb& db,
                                             const MailKeys&) -> AppResult<json> {
    auto doc = contacts::create_contact(db, contact);
    if (!doc) return app_fail(doc.error());
    return optional_json(std::move(*doc));
  };
  auto pending = write_then_sync(state, std::move(work), is_document);
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_update_contact(S& state, std::string id,
                                                 contacts::ContactChanges changes) {
  auto work = [id = std::move(id), changes = std::move(changes)](
                  vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto doc = contacts::update_contact(db, id, changes);
    if (!doc) return app_fail(doc.error());
    return optional_json(std::move(*doc));
  };
  auto pending = write_then_sync(state, std::move(work), is_document);
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_accept_sender(S& state, std::string profile_id,
                                                std::string email) {
  auto work = [profile_id = std::move(profile_id), email = std::move(email)](
                  vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto accepted = contacts::accept_sender(db, profile_id, email);
    if (!accepted) return app_fail(accepted.error());
    return json(*accepted);
  };
  auto pending = write_then_sync(state, std::move(work), is_true);
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_save_draft(S& state, drafts::Draft draft) {
  auto work = [draft = std::move(draft)](vemo_sync_core::SyncDb& db,
                                         const MailKeys& keys) -> AppResult<json> {
    auto doc = drafts::save_draft(db, keys, draft);
    if (!doc) return app_fail(doc.error());
    return optional_json(std::move(*doc));
  };
  auto pending = write_then_sync(state, std::move(work), is_document);
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_draft_pushed(S& state, std::string id) {
  auto work = [id = std::move(id)](vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto pushed = drafts::draft_pushed(db, id);
    if (!pushed) return app_fail(pushed.error());
    return json(*pushed);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
std::vector<app_lib::CommandEntry> draft_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  return {
      task_command("mail_local_contacts", mail_local_contacts<S>, State<S>{}),
      task_command("mail_local_create_contact", mail_local_create_contact<S>, State<S>{},
                   Arg<contacts::NewContact>{"contact"}),
      task_command("mail_local_update_contact", mail_local_update_contact<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<contacts::ContactChanges>{"changes"}),
      task_command("mail_local_accept_sender", mail_local_accept_sender<S>, State<S>{},
                   Arg<std::string>{"profile_id"}, Arg<std::string>{"email"}),
      task_command("mail_local_save_draft", mail_local_save_draft<S>, State<S>{},
                   Arg<drafts::Draft>{"draft"}),
      task_command("mail_local_draft_pushed", mail_local_draft_pushed<S>, State<S>{},
                   Arg<std::string>{"id"}),
  };
}

}  // namespace vemo::local_mail::commands
