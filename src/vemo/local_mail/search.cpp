#include "src/vemo/local_mail/search.hpp"

#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/search_index/index.hpp"

namespace vemo::local_mail::find {

AppResult<std::vector<nlohmann::json>> search(
    vemo_sync_core::SyncDb& db, const search_index::tokens::IndexKey& key, const MailKeys& keys,
    const search::SearchQuery& query, std::size_t skip, std::size_t take,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  namespace index = search_index::index;
  if (auto opened = index::open(db, key); !opened) return app_fail(opened.error());
  while (!deadline || std::chrono::steady_clock::now() < *deadline) {
    auto handled = index::index_batch(db, key, keys, deadline);
    if (!handled) return app_fail(handled.error());
    if (*handled == 0) break;
  }
  const rows::Condition cond = search::candidates(query, key);
  std::vector<nlohmann::json> out;
  if (take == 0) return out;
  std::size_t matched = 0;
  for (std::uint64_t offset = 0;; offset += kCandidatePage) {
    auto rows = rows::listed_threads(db, cond, kCandidatePage, offset);
    if (!rows) return app_fail(rows.error());
    auto docs = docs::thread_docs(db, keys, *rows);
    if (!docs) return app_fail(docs.error());
    for (auto& doc : *docs) {
      if (!search::matches(doc, query)) continue;
      if (matched++ < skip) continue;
      out.push_back(std::move(doc));
      if (out.size() == take) return out;
    }
    if (rows->size() < kCandidatePage) return out;
  }
}

}  // namespace vemo::local_mail::find
