// The router rows of the tag commands: "mail_local_tags", "mail_local_create_tag",
// "mail_local_update_tag", "mail_local_delete_tag", "mail_local_set_tagged",
// "mail_local_tagged_threads" and "mail_local_tagged_count", all task commands over the
// registered state `S`. A write that took effect asks the sync service for a cycle before
// the reply goes out (its answer ignored).
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/local_mail/thread_tags.hpp"

namespace vemo::local_mail::commands {

using TagNamesHandle = std::shared_ptr<SharedTagNames>;

// Replies with the tags in the order tags::tags gives them. The work runs against the handle that
// with_tags passes in, which must not be null because it is dereferenced at once.
template <class S>
asio::awaitable<Reply> mail_local_tags(S& state) {
  auto work = [](vemo_sync_core::SyncDb& db, const MailKeys& keys,
                 TagNamesHandle& names) -> AppResult<json> {
    auto listed = tags::tags(db, keys, *names);
    if (!listed) return app_fail(listed.error());
    // Starting from an explicit array makes a store without tags reply with [] and not null.
    json out = json::array();
    for (const auto& tag : *listed) out.push_back(tags::to_json(tag));
    return out;
  };
  auto pending = with_tags(state, std::move(work));
  co_return co_await std::move(pending);
}

// Name and color are taken by value and moved into the work, so the text stays alive across the
// suspension. The state is held only by reference and must outlive the coroutine.
template <class S>
asio::awaitable<Reply> mail_local_create_tag(S& state, std::string name, std::string color) {
  auto work = [name = std::move(name), color = std::move(color)](
                  vemo_sync_core::SyncDb& db, const MailKeys& keys,
                  TagNamesHandle& names) -> AppResult<json> {
    auto made = tags::create_tag(db, keys, *names, name, color);
    if (!made) return app_fail(made.error());
    return tags::to_json(*made);
  };
  auto pending = with_tags(state, std::move(work));
  Reply reply = co_await std::move(pending);
  // The work yields either the new tag or an error, so a Json reply alone shows that a tag was
  // made.
  if (reply.kind == Reply::Kind::Json) (void)state.sync_service.request();
  co_return reply;
}

// An absent name or color goes on to tags::update_tag as an empty optional, distinct from an empty
// text. There are three outcomes: an error, null, or the updated tag as an object.
template <class S>
asio::awaitable<Reply> mail_local_update_tag(S& state, std::string id,
                                             std::optional<std::string> name,
                                             std::optional<std::string> color) {
  auto work = [id = std::move(id), name = std::move(name), color = std::move(color)](
                  vemo_sync_core::SyncDb& db, const MailKeys& keys,
                  TagNamesHandle& names) -> AppResult<json> {
    auto updated = tags::update_tag(db, keys, *names, id, name, color);
    if (!updated) return app_fail(updated.error());
    // The first dereference opens the result and the second the optional inside it. An empty
    // optional is a success without a tag and becomes JSON null.
    return *updated ? tags::to_json(**updated) : json(nullptr);
  };
  auto pending = with_tags(state, std::move(work));
  Reply reply = co_await std::move(pending);
  // A null reply is also of kind Json, so testing the kind alone would ask for a cycle when no tag
  // was updated.
  if (reply.kind == Reply::Kind::Json && !reply.value.is_null()) {
    (void)state.sync_service.request();
  }
  co_return reply;
}

// Replies with the bare result of tags::delete_tag. It needs no tag names, so it goes through
// with_mail, whose work gets only the database and the keys.
template <class S>
asio::awaitable<Reply> mail_local_delete_tag(S& state, std::string id) {
  auto work = [id = std::move(id)](vemo_sync_core::SyncDb& db,
                                   const MailKeys&) -> AppResult<json> {
    auto deleted = tags::delete_tag(db, id);
    if (!deleted) return app_fail(deleted.error());
    return json(*deleted);
  };
  auto pending = with_mail(state, std::move(work));
  Reply reply = co_await std::move(pending);
  // A false reply is still a success, but it starts no cycle.
  if (reply.kind == Reply::Kind::Json && reply.value == true) (void)state.sync_service.request();
  co_return reply;
}

// Applies one tag state to a whole list of threads and replies with an object: "changed" from the
// write and "missing" from a lookup over the same ids.
template <class S>
asio::awaitable<Reply> mail_local_set_tagged(S& state, std::vector<std::string> thread_ids,
                                             std::string tag_id, bool tagged) {
  auto work = [ids = std::move(thread_ids), tag_id = std::move(tag_id), tagged](
                  vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto changed = tags::set_tagged(db, ids, tag_id, tagged);
    if (!changed) return app_fail(changed.error());
    auto missing = tags::missing_threads(db, ids);
    if (!missing) return app_fail(missing.error());
    json out = json::object();
    out["changed"] = *changed;
    out["missing"] = *missing;
    return out;
  };
  auto pending = with_mail(state, std::move(work));
  Reply reply = co_await std::move(pending);
  // The kind is tested first because value() throws on JSON that is not an object. The int64
  // default also fixes the type that is read back. With "changed" at 2 a cycle is requested; with
  // 0 the reply goes out without one, whatever "missing" holds.
  if (reply.kind == Reply::Kind::Json && reply.value.value("changed", std::int64_t{0}) > 0) {
    (void)state.sync_service.request();
  }
  co_return reply;
}

// Replies with one page of the threads carrying the tag, as an array of documents that thread_docs
// builds from the rows with the mail keys.
template <class S>
asio::awaitable<Reply> mail_local_tagged_threads(S& state, std::string tag_id,
                                                 std::optional<std::uint32_t> page,
                                                 std::optional<std::uint32_t> per_page) {
  const std::uint32_t size = clamp_per_page(per_page);  // before the unlock check
  auto work = [tag_id = std::move(tag_id), page, size](vemo_sync_core::SyncDb& db,
                                                       const MailKeys& keys) -> AppResult<json> {
    // The limit and the offset must use the same clamped size. If a request for 500 were cut to
    // 100 but the offset still counted in 500s, 400 rows would be skipped between one page and the
    // next.
    auto rows = tags::tagged_threads(db, tag_id, size, page_offset(page, size));
    if (!rows) return app_fail(rows.error());
    auto docs = docs::thread_docs(db, keys, *rows);
    if (!docs) return app_fail(docs.error());
    json out = json::array();
    for (const auto& d : *docs) out.push_back(json(d));
    return out;
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// Replies with a bare number. The keys parameter is unnamed because counting opens no sealed text.
template <class S>
asio::awaitable<Reply> mail_local_tagged_count(S& state, std::string tag_id) {
  auto work = [tag_id = std::move(tag_id)](vemo_sync_core::SyncDb& db,
                                           const MailKeys&) -> AppResult<json> {
    auto n = tags::tagged_count(db, tag_id);
    if (!n) return app_fail(n.error());
    return json(*n);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
std::vector<app_lib::CommandEntry> tag_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  using OptU32 = std::optional<std::uint32_t>;
  using OptText = std::optional<std::string>;
  // Each Arg list follows the order of its handler's parameters after the state. Neighbours of the
  // same type, such as "name" and "color", would still compile if swapped and would hand each text
  // to the wrong parameter.
  return {
      task_command("mail_local_tags", mail_local_tags<S>, State<S>{}),
      task_command("mail_local_create_tag", mail_local_create_tag<S>, State<S>{},
                   Arg<std::string>{"name"}, Arg<std::string>{"color"}),
      task_command("mail_local_update_tag", mail_local_update_tag<S>, State<S>{},
                   Arg<std::string>{"id"}, Arg<OptText>{"name"}, Arg<OptText>{"color"}),
      task_command("mail_local_delete_tag", mail_local_delete_tag<S>, State<S>{},
                   Arg<std::string>{"id"}),
      task_command("mail_local_set_tagged", mail_local_set_tagged<S>, State<S>{},
                   Arg<std::vector<std::string>>{"thread_ids"}, Arg<std::string>{"tag_id"},
                   Arg<bool>{"tagged"}),
      task_command("mail_local_tagged_threads", mail_local_tagged_threads<S>, State<S>{},
                   Arg<std::string>{"tag_id"}, Arg<OptU32>{"page"}, Arg<OptU32>{"per_page"}),
      task_command("mail_local_tagged_count", mail_local_tagged_count<S>, State<S>{},
                   Arg<std::string>{"tag_id"}),
  };
}

}  // namespace vemo::local_mail::commands
