#include "src/vemo/search_index/index.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/search_index/store.hpp"
#include "src/vemo/search_index/text.hpp"
#include "src/vemo/sync_tables.hpp"

namespace vemo::search_index::index {
namespace {

using local_mail::MailKeys;
using local_mail::rows::RowMap;
using nlohmann::json;
using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// The text the key-check token is computed over. Changing it resets every existing index
// once.
constexpr std::string_view kKeyCheckText = "index";

// An FTS5 table of the blind tokens. SQLite 3.40 has no contentless table that accepts
// DELETE, so the table keeps the token strings it indexed (tokens, never words) and rows
// are replaced by plain DELETE and INSERT by rowid.
constexpr std::string_view kCreateSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS mail_search USING fts5(\n"
    "     words, prefixes, tokenize='ascii')";
constexpr std::string_view kCreateDoc =
    "CREATE TABLE IF NOT EXISTS mail_search_doc (\n"
    "     doc INTEGER PRIMARY KEY,\n"
    "     thread_id TEXT NOT NULL UNIQUE,\n"
    "     complete INTEGER NOT NULL)";
constexpr std::string_view kCreateDirty =
    "CREATE TABLE IF NOT EXISTS mail_search_dirty (\n"
    "     thread_id TEXT PRIMARY KEY NOT NULL,\n"
    "     gen INTEGER NOT NULL)";
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS mail_search_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT)";

// The dirty mark of the thread id expression `x`: a new mark with generation 1, or the
// generation of an existing one plus 1, so an indexer that read the old generation keeps
// the mark. A NULL id marks nothing.
std::string mark(std::string_view x) {
  std::string out = "INSERT INTO mail_search_dirty (thread_id, gen) SELECT ";
  out += x;
  out += ", 1 WHERE ";
  out += x;
  out += " IS NOT NULL\n     ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1;";
  return out;
}

std::string trigger(std::string_view head, std::string_view marks) {
  std::string out(head);
  out += "\n       BEGIN ";
  out += marks;
  out += " END";
  return out;
}

// Only the columns the searchable text reads mark a thread: flags, times and status
// changes leave the index alone.
std::vector<std::string> trigger_statements() {
  return {
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_thread_insert AFTER INSERT ON thread",
              mark("NEW.thread_id")),
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_thread_update\n"
              "       AFTER UPDATE OF thread_subject, thread_deleted ON thread",
              mark("NEW.thread_id")),
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_thread_delete AFTER DELETE ON thread",
              mark("OLD.thread_id")),
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_message_insert AFTER INSERT ON message",
              mark("NEW.message_thread_id")),
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_message_update\n"
              "       AFTER UPDATE OF message_thread_id, message_subject, message_text, "
              "message_body, message_deleted ON message",
              mark("NEW.message_thread_id") + " " + mark("OLD.message_thread_id")),
      trigger("CREATE TRIGGER IF NOT EXISTS mail_search_message_delete AFTER DELETE ON message",
              mark("OLD.message_thread_id")),
  };
}

// Empties the index and marks every thread, deleted or not, under the new check token.
vemo_sync_core::Result<void> reset(SyncDb& tx, const std::string& check) {
  for (std::string_view sql : {
           std::string_view("DELETE FROM mail_search"),
           std::string_view("DELETE FROM mail_search_doc"),
           std::string_view("INSERT INTO mail_search_dirty (thread_id, gen)\n"
                            "  SELECT thread_id, 1 FROM thread WHERE thread_id IS NOT NULL\n"
                            "  ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1"),
       }) {
    if (auto done = tx.execute(sql); !done) return done;
  }
  auto stored = tx.run("INSERT OR REPLACE INTO mail_search_meta (key, value) VALUES ('key_check', ?)",
                       Params{SqlValue(check)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// A document is incomplete when a sealed field of it did not open.
bool complete(const json& doc) {
  if (!doc.is_object()) return true;
  if (auto s = doc.find("subject"); s != doc.end() && s->is_string() &&
                                    s->get_ref<const std::string&>() == text::kUndecryptable) {
    return false;
  }
  if (auto ms = doc.find("messages"); ms != doc.end() && ms->is_array()) {
    for (const auto& m : *ms) {
      if (m.is_object() && m.contains("decryptFailed")) return false;
    }
  }
  return true;
}

// A dirty mark read back: only a text id and an integer generation can be handled.
struct Mark {
  std::string thread_id;
  std::int64_t gen = 0;
};

// Marks that can never be handled would otherwise hold places of every batch: a mark
// whose id is not text is dropped (no thread can be read by it); a text id with a broken
// generation is given generation 1, so its thread is still indexed.
AppResult<void> mend_marks(SyncDb& db, const std::vector<std::int64_t>& bad_ids,
                           const std::vector<std::int64_t>& bad_gens) {
  auto done = db.with_transaction([&](SyncDb& tx) -> vemo_sync_core::Result<void> {
    for (std::int64_t rowid : bad_ids) {
      auto r = tx.run("DELETE FROM mail_search_dirty WHERE rowid = ? AND typeof(thread_id) != 'text'",
                      Params{SqlValue(rowid)});
      if (!r) return std::unexpected(std::move(r.error()));
    }
    for (std::int64_t rowid : bad_gens) {
      auto r = tx.run(
          "UPDATE mail_search_dirty SET gen = 1 WHERE rowid = ? AND typeof(gen) != 'integer'",
          Params{SqlValue(rowid)});
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  });
  if (!done) return app_fail(store::db_err(done.error()));
  return {};
}

// The entry of a thread row that is live: its document's tokens and completeness.
store::Entry live_entry(const tokens::IndexKey& key, Mark mark, const json& doc) {
  store::Entry entry{std::move(mark.thread_id), mark.gen, std::nullopt, complete(doc)};
  entry.tokens = tokens::document(key, text::searchable_text(doc));
  return entry;
}

bool deleted(const RowMap& row) {
  const SqlValue* d = local_mail::rows::get(row, "thread_deleted");
  return d != nullptr && (d->as_integer() || d->as_real() || d->as_text());
}

}  // namespace

AppResult<tokens::IndexKey> index_key(AppState& state) {
  std::lock_guard lock(state.dek_mu);
  if (!state.dek) return app_fail(AppError::locked());
  return tokens::IndexKey::derive(state.dek->span());
}

AppResult<void> open(SyncDb& db, const tokens::IndexKey& key) {
  if (auto made = create_sync_tables(db); !made) return made;
  std::vector<std::string> statements{std::string(kCreateSearch), std::string(kCreateDoc),
                                      std::string(kCreateDirty), std::string(kCreateMeta)};
  for (auto& t : trigger_statements()) statements.push_back(std::move(t));
  for (const auto& sql : statements) {
    if (auto done = db.execute(sql); !done) return app_fail(store::db_err(done.error()));
  }

  const std::string check = key.token(tokens::kKeyCheckKind, kKeyCheckText);
  auto row = db.query_one_values("SELECT value FROM mail_search_meta WHERE key = 'key_check'", {});
  if (!row) return app_fail(store::db_err(row.error()));
  if (*row && (*row)->size() == 1) {
    const std::string* stored = (**row)[0].as_text();
    if (stored != nullptr && *stored == check) return {};
  }
  if (auto done = db.with_transaction([&check](SyncDb& tx) { return reset(tx, check); }); !done) {
    return app_fail(store::db_err(done.error()));
  }
  return {};
}

AppResult<std::size_t> index_batch(SyncDb& db, const tokens::IndexKey& key, const MailKeys& keys,
                                   std::optional<Clock::time_point> deadline) {
  auto read = db.query_all_values("SELECT rowid, thread_id, gen FROM mail_search_dirty LIMIT ?",
                                  Params{SqlValue(static_cast<std::int64_t>(kBatchSize))});
  if (!read) return app_fail(store::db_err(read.error()));

  std::vector<Mark> marks;
  std::vector<std::int64_t> bad_ids, bad_gens;
  for (const auto& row : *read) {
    if (row.size() != 3 || !row[0].as_integer()) continue;
    const std::int64_t rowid = *row[0].as_integer();
    if (!row[1].as_text()) {
      bad_ids.push_back(rowid);
    } else if (!row[2].as_integer()) {
      bad_gens.push_back(rowid);
    } else {
      marks.push_back({*row[1].as_text(), *row[2].as_integer()});
    }
  }
  if (!bad_ids.empty() || !bad_gens.empty()) {
    if (auto mended = mend_marks(db, bad_ids, bad_gens); !mended) return app_fail(mended.error());
  }
  const std::size_t mended = bad_ids.size() + bad_gens.size();

  std::vector<store::Entry> entries;
  entries.reserve(marks.size());
  if (deadline) {
    // Against a deadline one thread at a time, so the batch overruns by one thread at most.
    for (auto& m : marks) {
      if (!entries.empty() && Clock::now() >= *deadline) break;
      auto row = local_mail::rows::thread(db, m.thread_id);
      if (!row) return app_fail(row.error());
      if (!*row || deleted(**row)) {
        entries.push_back({std::move(m.thread_id), m.gen, std::nullopt, true});
        continue;
      }
      auto docs = local_mail::docs::thread_docs(db, keys, {std::move(**row)});
      if (!docs) return app_fail(docs.error());
      entries.push_back(live_entry(key, std::move(m), docs->empty() ? json() : docs->front()));
    }
  } else {
    // Without one, the live threads' documents are built together: a few statements and
    // one opener for the whole batch.
    std::vector<RowMap> live_rows;
    std::vector<Mark> live_marks;
    for (auto& m : marks) {
      auto row = local_mail::rows::thread(db, m.thread_id);
      if (!row) return app_fail(row.error());
      if (!*row || deleted(**row)) {
        entries.push_back({std::move(m.thread_id), m.gen, std::nullopt, true});
      } else {
        live_rows.push_back(std::move(**row));
        live_marks.push_back(std::move(m));
      }
    }
    auto docs = local_mail::docs::thread_docs(db, keys, live_rows);
    if (!docs) return app_fail(docs.error());
    for (std::size_t i = 0; i < live_marks.size(); ++i) {
      entries.push_back(
          live_entry(key, std::move(live_marks[i]), i < docs->size() ? (*docs)[i] : json()));
    }
  }

  if (auto done = store::apply(db, entries); !done) return app_fail(store::db_err(done.error()));
  return entries.size() + mended;
}

}  // namespace vemo::search_index::index
