// The router rows of "mail_local_sender_history", "mail_local_preferences",
// "mail_local_set_preferences", "mail_local_profiles" and "mail_local_stats": task commands
// over the registered state `S` (the application state).
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/preferences.hpp"
#include "src/vemo/local_mail/profiles.hpp"
#include "src/vemo/local_mail/sender_history.hpp"
#include "src/vemo/local_mail/stats.hpp"
#include "src/vemo/sync_status.hpp"

namespace app_lib {

// The change is read by the strict reader's rules (types, null as absent) from the value
// itself; a repeated key was already refused where the body was read.
template <>
struct ArgReader<vemo::local_mail::preferences::PreferenceChanges> {
  static std::expected<vemo::local_mail::preferences::PreferenceChanges, std::string> read(
      const nlohmann::json& v) {
    return vemo::local_mail::preferences::changes_from_value(v);
  }
};

}  // namespace app_lib

namespace vemo::local_mail::commands {

template <class S>
asio::awaitable<Reply> mail_local_sender_history(S& state, std::string message_id, std::string from,
                                                 std::optional<std::string> profile_id) {
  auto work = [message_id = std::move(message_id), from = std::move(from),
               profile_id = std::move(profile_id)](vemo_sync_core::SyncDb& db,
                                                   const MailKeys& keys) -> AppResult<json> {
    auto r = sender_history::sender_history(db, keys, message_id, from, profile_id);
    if (!r) return app_fail(std::move(r.error()));
    return *r ? json(**r) : json(nullptr);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_preferences(S& state) {
  auto work = [](vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto r = preferences::preferences(db);
    if (!r) return app_fail(std::move(r.error()));
    return *r ? json(**r) : json(nullptr);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

// The write and the read back are two store works: a change landing in between (another
// command, or the hub's rows) shows in the reply.
template <class S>
asio::awaitable<Reply> mail_local_set_preferences(S& state,
                                                  preferences::PreferenceChanges changes) {
  auto work = [changes = std::move(changes)](vemo_sync_core::SyncDb& db,
                                             const MailKeys&) -> AppResult<json> {
    auto r = preferences::set_preferences(db, changes);
    if (!r) return app_fail(std::move(r.error()));
    return json(*r);
  };
  auto pending = with_mail(state, std::move(work));
  Reply reply = co_await std::move(pending);
  if (reply.kind != Reply::Kind::Json) co_return reply;
  if (reply.value != true) co_return Reply::json(nullptr);
  (void)state.sync_service.request();
  auto read_back = mail_local_preferences(state);
  co_return co_await std::move(read_back);
}

template <class S>
asio::awaitable<Reply> mail_local_profiles(S& state) {
  auto work = [](vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto r = profiles::profiles(db);
    if (!r) return app_fail(std::move(r.error()));
    json out = json::array();
    for (const auto& p : *r) out.push_back(json(p));
    return out;
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_stats(S& state) {
  auto work = [](vemo_sync_core::SyncDb& db, const MailKeys&) -> AppResult<json> {
    auto r = stats::snapshot(db, archive_cutoff());
    if (!r) return app_fail(std::move(r.error()));
    json out = json::object();
    out["counts"] = std::move(r->first);
    out["sync"] = std::move(r->second);
    return out;
  };
  auto pending = with_mail(state, std::move(work));
  Reply reply = co_await std::move(pending);
  if (reply.kind != Reply::Kind::Json) co_return reply;
  // The sync status is read afterwards, under the service's own lock: it may be newer
  // than the counts.
  const auto status = state.sync_service.status();
  // Added through the byte-ordered form, so the members stay in byte order.
  nlohmann::json sync = reply.value["sync"];
  sync["lastSyncedAt"] =
      status.last_synced_at ? nlohmann::json(*status.last_synced_at) : nlohmann::json(nullptr);
  sync["phase"] = std::string(phase_text(status.phase));
  reply.value["sync"] = std::move(sync);
  co_return reply;
}

template <class S>
std::vector<app_lib::CommandEntry> people_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  return {
      task_command("mail_local_sender_history", mail_local_sender_history<S>, State<S>{},
                   Arg<std::string>{"message_id"}, Arg<std::string>{"from"},
                   Arg<std::optional<std::string>>{"profile_id"}),
      task_command("mail_local_preferences", mail_local_preferences<S>, State<S>{}),
      task_command("mail_local_set_preferences", mail_local_set_preferences<S>, State<S>{},
                   Arg<preferences::PreferenceChanges>{"changes"}),
      task_command("mail_local_profiles", mail_local_profiles<S>, State<S>{}),
      task_command("mail_local_stats", mail_local_stats<S>, State<S>{}),
  };
}

}  // namespace vemo::local_mail::commands
