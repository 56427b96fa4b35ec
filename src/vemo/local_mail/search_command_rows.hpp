// The router row of "mail_local_search" over the registered state `S` (the application
// state): the index key is derived on the task before the unlock check (the vault's data
// key is its material), the tag names of the query are turned into tag ids with the shared
// name cache, and the search answers one page of 20 thread documents. It writes only the
// search index and asks for no sync cycle.
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/search.hpp"
#include "src/vemo/local_mail/search_query.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/search_index/index.hpp"

namespace vemo::local_mail::commands {

template <class S>
asio::awaitable<Reply> mail_local_search(S& state, search::SearchQuery query,
                                         std::optional<std::uint32_t> page) {
  const std::size_t skip =
      page.value_or(0) == 0 ? 0 : (std::size_t{*page} - 1) * find::kResultsPerPage;
  auto key = search_index::index::index_key(state);
  if (!key) co_return Reply::failure(key.error().to_string());
  // The key lives in the work and is wiped with it, however the call ends.
  auto backlog = std::make_shared<bool>(false);
  auto work = [query = std::move(query), skip, key = std::move(*key), backlog](
                  vemo_sync_core::SyncDb& db, const MailKeys& keys,
                  std::shared_ptr<SharedTagNames>& names) mutable -> AppResult<json> {
    if (!query.tag.empty()) {
      auto listed = tags::named_tags(db, keys, *names);
      if (!listed) return app_fail(listed.error());
      query.tag_ids = tags::tag_ids_by_name(query.tag, *listed);
    }
    const auto deadline = std::chrono::steady_clock::now() + find::kIndexingBudget;
    auto found =
        find::search(db, key, keys, query, skip, find::kResultsPerPage, deadline, backlog.get());
    if (!found) return app_fail(found.error());
    json out = json::array();
    for (const auto& doc : *found) out.push_back(json(doc));
    return out;
  };
  auto pending = with_tags(state, std::move(work));
  Reply reply = co_await std::move(pending);
  // A backlog the search left is indexed in the background.
  if (*backlog && state.schedule_index) state.schedule_index(state);
  co_return reply;
}

template <class S>
std::vector<app_lib::CommandEntry> search_command_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  return {
      task_command("mail_local_search", mail_local_search<S>, State<S>{},
                   Arg<search::SearchQuery>{"query"}, Arg<std::optional<std::uint32_t>>{"page"}),
  };
}

}  // namespace vemo::local_mail::commands
