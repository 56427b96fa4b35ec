#include "src/vemo/search_index/index.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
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

// At most this many threads open and tokenize one batch together.
constexpr std::size_t kMaxWorkers = 4;

// An FTS5 table of the blind tokens. SQLite 3.40 has no contentless table that accepts
// DELETE, so the table keeps the token strings it indexed (tokens, never words) and rows
// are replaced by plain DELETE and INSERT by rowid.
constexpr std::string_view kCreateSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS mail_search USING fts5(\n"
    "     words, prefixes, tokenize='ascii', detail=column, columnsize=0)";
// Fewer, larger merges of the token segments while a full build inserts thousands of
// threads: most of a batch's time is the token table's own work. Kept by the table; set
// with every reset, which a new index always starts with.
constexpr std::string_view kMergeSetting =
    "INSERT INTO mail_search (mail_search, rank) VALUES ('automerge', 8)";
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
// The token table is dropped and made anew rather than emptied row by row: deleting from an
// ordinary FTS5 table writes a delete marker for every token of every row, which the
// rebuild would then have to merge away.
vemo_sync_core::Result<void> reset(SyncDb& tx, const std::string& check) {
  for (std::string_view sql : {
           std::string_view("DROP TABLE IF EXISTS mail_search"),
           kCreateSearch,
           kMergeSetting,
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
  entry.tokens = tokens::distinct_document(key, text::searchable_text(doc));
  return entry;
}

bool deleted(const RowMap& row) {
  const SqlValue* d = local_mail::rows::get(row, "thread_deleted");
  return d != nullptr && (d->as_integer() || d->as_real() || d->as_text());
}

// The entries of the batch's live threads. Opening and tokenizing are the work of a batch,
// so the rows are split among a few threads, each with its own opener; the statements
// they issue are serialised by the store, the keys are only read.
AppResult<std::vector<store::Entry>> live_entries(SyncDb& db, const tokens::IndexKey& key,
                                                  const MailKeys& keys,
                                                  const std::vector<RowMap>& rows,
                                                  std::vector<Mark>& marks) {
  constexpr std::size_t kPerWorker = 8;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::min({kMaxWorkers, cores, (rows.size() + kPerWorker - 1) / kPerWorker});
  std::vector<std::optional<AppResult<std::vector<store::Entry>>>> parts(std::max<std::size_t>(workers, 1));
  const auto work = [&](std::size_t w, std::size_t begin, std::size_t end) {
    try {
      std::vector<RowMap> chunk(rows.begin() + begin, rows.begin() + end);
      auto docs = local_mail::docs::thread_docs(db, keys, chunk);
      if (!docs) {
        parts[w] = app_fail(docs.error());
        return;
      }
      std::vector<store::Entry> out;
      out.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t k = i - begin;
        out.push_back(live_entry(key, std::move(marks[i]), k < docs->size() ? (*docs)[k] : json()));
      }
      parts[w] = std::move(out);
    } catch (const std::exception& e) {
      parts[w] = app_fail(AppError::database(e.what()));
    }
  };
  if (workers <= 1) {
    work(0, 0, rows.size());
  } else {
    std::vector<std::thread> threads;
    const std::size_t per = (rows.size() + workers - 1) / workers;
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t begin = std::min(rows.size(), w * per);
      const std::size_t end = std::min(rows.size(), begin + per);
      threads.emplace_back(work, w, begin, end);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<store::Entry> entries;
  entries.reserve(rows.size());
  for (auto& part : parts) {
    if (!part) continue;
    if (!*part) return app_fail(part->error());
    for (auto& e : **part) entries.push_back(std::move(e));
  }
  return entries;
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
    auto built = live_entries(db, key, keys, live_rows, live_marks);
    if (!built) return app_fail(built.error());
    for (auto& e : *built) entries.push_back(std::move(e));
  }

  if (auto done = store::apply(db, entries); !done) return app_fail(store::db_err(done.error()));
  return entries.size() + mended;
}

}  // namespace vemo::search_index::index
