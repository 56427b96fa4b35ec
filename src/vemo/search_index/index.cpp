#include "src/vemo/search_index/index.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <exception>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_set>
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
// once, which is how a change of what the index stores reaches indexes built before it:
// "index" checked indexes whose tokens were stored in the order of the text; "sorts" checks
// those whose tokens are stored sorted, so that their order tells nothing of the order of
// the words (no query reads token positions).
constexpr std::string_view kKeyCheckText = "sorts";

// At most this many threads open and tokenize one batch together.
constexpr std::size_t kMaxWorkers = 4;

// What the index reads of a thread: its searchable text and whether every sealed field of
// its messages opened. Participants, attachments and tags play no part in either.
constexpr local_mail::docs::Parts kIndexParts{
    .texts = true, .all_fields = true, .participants = false, .files = false, .tags = false};

// An FTS5 table of the blind tokens. SQLite 3.40 has no contentless table that accepts
// DELETE, so the table keeps the token strings it indexed (tokens, never words) and rows
// are replaced by plain DELETE and INSERT by rowid.
constexpr std::string_view kCreateSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS mail_search USING fts5(\n"
    "     words, prefixes, tokenize='ascii', detail=column, columnsize=0)";
// Fewer, larger merges of the token segments while a full build inserts thousands of
// threads: most of a batch's time is the token table's own work, and each batch's commit
// adds a segment. Merging starts once 16 segments of a level are there (the most FTS5
// takes), and a merge is forced only at 64, so a build rewrites each token list less often;
// a lookup reads a few more segments, which costs a search far less. Kept by the table; set
// with every reset, which a new index always starts with.
constexpr std::string_view kMergeSetting =
    "INSERT INTO mail_search (mail_search, rank) VALUES ('automerge', 16)";
constexpr std::string_view kCrisisMergeSetting =
    "INSERT INTO mail_search (mail_search, rank) VALUES ('crisismerge', 64)";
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
           kCrisisMergeSetting,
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
  // Stored sorted: the order of a thread's tokens then tells nothing of its text.
  entry.tokens = tokens::stored_document(key, text::searchable_text(doc));
  return entry;
}

bool deleted(const RowMap& row) {
  const SqlValue* d = local_mail::rows::get(row, "thread_deleted");
  return d != nullptr && (d->as_integer() || d->as_real() || d->as_text());
}

// The live threads of a batch, opened and tokenized on a few worker threads from rows read
// beforehand. The workers never touch the store, so the store is free for a transaction
// (the previous batch being written) while they work. The key must outlive the build.
class LiveBuild {
 public:
  // Splits the threads into parts, reads each part's rows through the store on the calling
  // thread, then starts one worker per part.
  static AppResult<std::unique_ptr<LiveBuild>> start(SyncDb& db, const tokens::IndexKey& key,
                                                     MailKeys keys, std::vector<RowMap> rows,
                                                     std::vector<Mark> marks) {
    std::unique_ptr<LiveBuild> build(new LiveBuild(key, std::move(keys)));
    constexpr std::size_t kPerWorker = 8;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::max<std::size_t>(
        1, std::min({kMaxWorkers, cores, (rows.size() + kPerWorker - 1) / kPerWorker}));
    const std::size_t per = (rows.size() + workers - 1) / workers;
    for (std::size_t begin = 0; begin < rows.size(); begin += per) {
      const std::size_t end = std::min(rows.size(), begin + per);
      Part part;
      part.rows.assign(std::make_move_iterator(rows.begin() + begin),
                       std::make_move_iterator(rows.begin() + end));
      part.marks.assign(std::make_move_iterator(marks.begin() + begin),
                        std::make_move_iterator(marks.begin() + end));
      auto read = local_mail::docs::read_thread_rows(db, part.rows, kIndexParts);
      if (!read) return app_fail(read.error());
      part.read = std::move(*read);
      build->parts_.push_back(std::move(part));
    }
    for (auto& part : build->parts_) {
      try {
        build->threads_.emplace_back([b = build.get(), &part] { b->work(part); });
      } catch (const std::exception&) {
        build->work(part);  // no thread to be had: this part is built right here
      }
    }
    return build;
  }

  LiveBuild(const LiveBuild&) = delete;
  LiveBuild& operator=(const LiveBuild&) = delete;
  ~LiveBuild() { join(); }

  // Waits for the workers; the entries in the order of the threads given.
  AppResult<std::vector<store::Entry>> finish() {
    join();
    std::vector<store::Entry> entries;
    for (auto& part : parts_) {
      if (!part.out) return app_fail(AppError::database("search index: a part was not built"));
      if (!*part.out) return app_fail(part.out->error());
      for (auto& e : **part.out) entries.push_back(std::move(e));
    }
    return entries;
  }

 private:
  struct Part {
    std::vector<RowMap> rows;
    std::vector<Mark> marks;
    local_mail::docs::ThreadRows read;
    std::optional<AppResult<std::vector<store::Entry>>> out;
  };

  LiveBuild(const tokens::IndexKey& key, MailKeys keys) : key_(key), keys_(std::move(keys)) {}

  void work(Part& part) {
    try {
      Opener opener(keys_);
      auto docs =
          local_mail::docs::build_thread_docs(opener, part.rows, std::move(part.read), kIndexParts);
      std::vector<store::Entry> out;
      out.reserve(part.rows.size());
      for (std::size_t i = 0; i < part.rows.size(); ++i) {
        out.push_back(live_entry(key_, std::move(part.marks[i]), i < docs.size() ? docs[i] : json()));
      }
      part.out = std::move(out);
    } catch (const std::exception& e) {
      part.out = app_fail(AppError::database(e.what()));
    }
  }

  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  const tokens::IndexKey& key_;
  MailKeys keys_;
  std::vector<Part> parts_;  // sized before the workers start, never after
  std::vector<std::thread> threads_;
};

// Marks read for one batch: entries that remove missing and deleted threads, the live
// threads still to be built, and how many malformed marks were mended on the way.
struct Prepared {
  std::vector<store::Entry> removals;
  std::vector<RowMap> live_rows;
  std::vector<Mark> live_marks;
  std::size_t mended = 0;
  // The number of marks this batch handles.
  std::size_t size() const { return removals.size() + live_rows.size() + mended; }
};

// The marks of one batch that can be handled, and how many malformed ones were mended.
struct Marks {
  std::vector<Mark> marks;
  std::size_t mended = 0;
};

// Reads up to kBatchSize marks, passing over those of the threads in `skip` (a batch still
// being written), and mends malformed ones.
AppResult<Marks> read_marks(SyncDb& db, const std::unordered_set<std::string>& skip) {
  auto read = db.query_all_values(
      "SELECT rowid, thread_id, gen FROM mail_search_dirty LIMIT ?",
      Params{SqlValue(static_cast<std::int64_t>(kBatchSize + skip.size()))});
  if (!read) return app_fail(store::db_err(read.error()));

  Marks out;
  std::vector<std::int64_t> bad_ids, bad_gens;
  for (const auto& row : *read) {
    if (out.marks.size() + bad_ids.size() + bad_gens.size() >= kBatchSize) break;
    if (row.size() != 3 || !row[0].as_integer()) continue;
    const std::int64_t rowid = *row[0].as_integer();
    if (!row[1].as_text()) {
      bad_ids.push_back(rowid);
    } else if (skip.contains(*row[1].as_text())) {
      continue;
    } else if (!row[2].as_integer()) {
      bad_gens.push_back(rowid);
    } else {
      out.marks.push_back({*row[1].as_text(), *row[2].as_integer()});
    }
  }
  if (!bad_ids.empty() || !bad_gens.empty()) {
    if (auto mended = mend_marks(db, bad_ids, bad_gens); !mended) return app_fail(mended.error());
  }
  out.mended = bad_ids.size() + bad_gens.size();
  return out;
}

// Reads a batch's marks and the marked threads' rows.
AppResult<Prepared> prepare(SyncDb& db, const std::unordered_set<std::string>& skip) {
  auto marks = read_marks(db, skip);
  if (!marks) return app_fail(marks.error());
  Prepared out;
  out.mended = marks->mended;
  for (auto& m : marks->marks) {
    auto row = local_mail::rows::thread(db, m.thread_id);
    if (!row) return app_fail(row.error());
    if (!*row || deleted(**row)) {
      out.removals.push_back({std::move(m.thread_id), m.gen, std::nullopt, true});
    } else {
      out.live_rows.push_back(std::move(**row));
      out.live_marks.push_back(std::move(m));
    }
  }
  return out;
}

// A prepared batch whose live threads are being built.
struct InFlight {
  Prepared prepared;
  std::unique_ptr<LiveBuild> build;
  std::size_t handled = 0;  // the marks the batch handles once written

  // The batch's entries once its build is done: removals first, then the live threads.
  AppResult<std::vector<store::Entry>> entries() {
    auto built = build->finish();
    if (!built) return app_fail(built.error());
    std::vector<store::Entry> out = std::move(prepared.removals);
    for (auto& e : *built) out.push_back(std::move(e));
    return out;
  }
};

// Prepares a batch and starts building it; none when no mark is left outside `skip`.
AppResult<std::optional<InFlight>> begin_batch(SyncDb& db, const tokens::IndexKey& key,
                                               MailKeys keys,
                                               const std::unordered_set<std::string>& skip) {
  auto prepared = prepare(db, skip);
  if (!prepared) return app_fail(prepared.error());
  const std::size_t handled = prepared->size();
  if (handled == 0) return std::optional<InFlight>();
  auto build = LiveBuild::start(db, key, std::move(keys), std::move(prepared->live_rows),
                                std::move(prepared->live_marks));
  if (!build) return app_fail(build.error());
  return std::optional<InFlight>(InFlight{std::move(*prepared), std::move(*build), handled});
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
  if (!deadline) {
    auto batch = begin_batch(db, key, local_mail::copy_mail_keys(keys), {});
    if (!batch) return app_fail(batch.error());
    if (!*batch) return std::size_t{0};
    auto entries = (*batch)->entries();
    if (!entries) return app_fail(entries.error());
    if (auto done = store::apply(db, *entries); !done) return app_fail(store::db_err(done.error()));
    return (*batch)->handled;
  }

  // Against a deadline one thread at a time, so the batch overruns by one thread at most.
  auto marks = read_marks(db, {});
  if (!marks) return app_fail(marks.error());
  std::vector<store::Entry> entries;
  entries.reserve(marks->marks.size());
  for (auto& m : marks->marks) {
    if (!entries.empty() && Clock::now() >= *deadline) break;
    auto row = local_mail::rows::thread(db, m.thread_id);
    if (!row) return app_fail(row.error());
    if (!*row || deleted(**row)) {
      entries.push_back({std::move(m.thread_id), m.gen, std::nullopt, true});
      continue;
    }
    const std::vector<RowMap> one{std::move(**row)};
    auto read = local_mail::docs::read_thread_rows(db, one, kIndexParts);
    if (!read) return app_fail(read.error());
    Opener opener(keys);
    auto docs = local_mail::docs::build_thread_docs(opener, one, std::move(*read), kIndexParts);
    entries.push_back(live_entry(key, std::move(m), docs.empty() ? json() : docs.front()));
  }
  if (auto done = store::apply(db, entries); !done) return app_fail(store::db_err(done.error()));
  return entries.size() + marks->mended;
}

AppResult<std::size_t> index_all(SyncDb& db, const tokens::IndexKey& key,
                                 const std::function<std::optional<MailKeys>()>& next_keys) {
  std::size_t total = 0;
  auto keys = next_keys();
  if (!keys) return total;
  auto first = begin_batch(db, key, std::move(*keys), {});
  if (!first) return app_fail(first.error());
  std::optional<InFlight> current = std::move(*first);
  while (current) {
    auto entries = current->entries();
    if (!entries) return app_fail(entries.error());
    // The next batch is read now and built while this one is written; its marks are those
    // of other threads, as this batch's marks are still in the table.
    std::optional<InFlight> next;
    bool stop = false;
    if (auto next_key_set = next_keys()) {
      std::unordered_set<std::string> skip;
      for (const auto& e : *entries) skip.insert(e.thread_id);
      auto begun = begin_batch(db, key, std::move(*next_key_set), skip);
      if (!begun) return app_fail(begun.error());
      next = std::move(*begun);
    } else {
      stop = true;  // locked meanwhile: this batch, read with the keys it had, still lands
    }
    if (auto done = store::apply(db, *entries); !done) return app_fail(store::db_err(done.error()));
    total += current->handled;
    if (stop) return total;
    if (!next) {
      // Nothing beyond this batch when it was read; marks renewed while it was built are
      // still there, so look once more without passing over anything.
      auto again_keys = next_keys();
      if (!again_keys) return total;
      auto again = begin_batch(db, key, std::move(*again_keys), {});
      if (!again) return app_fail(again.error());
      next = std::move(*again);
    }
    current = std::move(next);
  }
  return total;
}

}  // namespace vemo::search_index::index
