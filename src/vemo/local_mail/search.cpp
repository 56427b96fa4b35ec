#include "src/vemo/local_mail/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/opener.hpp"
#include "src/vemo/search_index/index.hpp"
#include "src/vemo/search_index/query.hpp"

namespace vemo::local_mail::find {
namespace {

using nlohmann::json;
using rows::RowMap;
using vemo_sync_core::SqlValue;
namespace index = search_index::index;

// A search indexes ahead of its answer only while the backlog is at most one batch. A
// larger backlog is cheaper to match directly: a dirty candidate costs the opening of its
// texts, while indexing it costs that and its tokens and writes, and a search that indexes
// part of a backlog still has to open the rest. The background run takes up the rest.
constexpr std::size_t kIndexAhead = index::kBatchSize;

// Candidate pages grow eightfold from kCandidatePage up to this many rows, so that a deep
// search reads its candidates in few statements: each statement gathers and orders all the
// candidates it could list, whatever its limit and offset.
constexpr std::size_t kMaxCandidatePage = 6400;
// Brief candidates, listed for a test of opened texts, are smaller: their pages grow
// sixteenfold up to this many, so that a backlog of some ten thousand threads is gathered
// once, not twice.
constexpr std::size_t kMaxBriefPage = 12800;

// Threads of one part of a wave, opened on one worker.
constexpr std::size_t kMinPerWorker = 8;
constexpr std::size_t kMaxWorkers = 8;

// What the test of a candidate reads of its document (search::matches).
docs::Parts match_parts(const search::SearchQuery& q) {
  docs::Parts p;
  p.texts = q.term && !search_index::query::terms(*q.term).empty();
  p.all_fields = false;
  p.participants = q.from.has_value() || q.to.has_value();
  p.files = q.files.has_value();
  p.tags = !q.tag.empty();
  return p;
}

// Runs job(i) for i in [0, n): the first on the calling thread, the others on threads of
// their own (on the calling thread too when no thread can be had). Jobs must not throw.
template <class Job>
void in_parallel(std::size_t n, const Job& job) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_jobs;
  for (std::size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back([&job, i] { job(i); });
    } catch (const std::exception&) {
      inline_jobs.push_back(i);
    }
  }
  if (n > 0) job(0);
  for (std::size_t i : inline_jobs) job(i);
  for (auto& t : threads) t.join();
}

// How many workers share `count` threads.
std::size_t workers_for(std::size_t count) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(
      1, std::min({kMaxWorkers, cores, (count + kMinPerWorker - 1) / kMinPerWorker}));
}

// One worker's share of a wave, or one slice of the pipeline: its threads, their rows, its
// opener (kept, so that the whole documents of its matches reuse the row keys its test
// unwrapped).
struct Part {
  std::vector<RowMap> threads;
  std::unique_ptr<Opener> opener;
  std::vector<char> matched;
  std::optional<AppError> failed;
};

// Splits `threads` into `n` consecutive parts.
std::vector<Part> split(std::vector<RowMap> threads, std::size_t n, const MailKeys& keys) {
  std::vector<Part> parts(n);
  const std::size_t per = (threads.size() + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = std::min(threads.size(), i * per);
    const std::size_t end = std::min(threads.size(), begin + per);
    parts[i].threads.assign(std::make_move_iterator(threads.begin() + begin),
                            std::make_move_iterator(threads.begin() + end));
    parts[i].opener = std::make_unique<Opener>(keys);
  }
  return parts;
}

// Reads one part's rows, builds its documents and tests each against the query, into the
// part's `matched`; a failure goes to its `failed`. The store takes the statements of
// several workers one at a time.
void test_part(vemo_sync_core::SyncDb& db, Part& part, const search::SearchQuery& query,
               const docs::Parts& reading) {
  try {
    auto read = docs::read_thread_rows(db, part.threads, reading);
    if (!read) {
      part.failed = std::move(read.error());
      return;
    }
    auto found = docs::build_thread_docs(*part.opener, part.threads, std::move(*read), reading);
    part.matched.assign(part.threads.size(), 0);
    for (std::size_t k = 0; k < found.size() && k < part.threads.size(); ++k) {
      part.matched[k] = search::matches(found[k], query) ? 1 : 0;
    }
  } catch (const std::exception& e) {
    part.failed = AppError::database(e.what());
  }
}

// The candidates' tests, in parallel when they open sealed texts: each part's `matched`.
// Each worker reads its own part's rows; the store takes their statements one at a time.
AppResult<void> test_parts(vemo_sync_core::SyncDb& db, std::vector<Part>& parts,
                           const search::SearchQuery& query, const docs::Parts& reading) {
  in_parallel(parts.size(), [&](std::size_t i) { test_part(db, parts[i], query, reading); });
  for (auto& part : parts) {
    if (part.failed) return app_fail(*part.failed);
  }
  return {};
}

// One part's threads whose whole documents are answered, and the documents once built.
struct Answer {
  Opener* opener = nullptr;
  std::vector<RowMap> threads;
  std::vector<std::size_t> slots;  // their places in the answer
  std::vector<json> docs;
  std::optional<AppError> failed;
};

// Builds the whole documents of the answers, each part's on a worker of its own.
AppResult<void> build_answers(vemo_sync_core::SyncDb& db, std::vector<Answer>& answers) {
  in_parallel(answers.size(), [&](std::size_t i) {
    Answer& a = answers[i];
    try {
      auto read = docs::read_thread_rows(db, a.threads);
      if (!read) {
        a.failed = std::move(read.error());
        return;
      }
      a.docs = docs::build_thread_docs(*a.opener, a.threads, std::move(*read));
    } catch (const std::exception& e) {
      a.failed = AppError::database(e.what());
    }
  });
  for (auto& a : answers) {
    if (a.failed) return app_fail(*a.failed);
  }
  return {};
}

// Tests candidates that open sealed texts on a few worker threads, one slice of consecutive
// candidates at a time, while the calling thread goes on listing the next ones: a worker
// takes the next slice as soon as it finishes one, reads its rows and opens them, and
// nothing waits for a whole batch. The calling thread takes the results up in listing
// order.
class Pipeline {
 public:
  // One slice: its threads, the opener its test uses (kept, so that the whole documents of
  // its matches reuse the row keys it unwrapped) and what the test found.
  using Slice = Part;

  Pipeline(vemo_sync_core::SyncDb& db, const search::SearchQuery& query, const docs::Parts& reading)
      : db_(db),
        query_(query),
        reading_(reading),
        max_workers_(std::min<std::size_t>(kMaxWorkers,
                                           std::max(1u, std::thread::hardware_concurrency()))) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { stop(); }

  std::size_t max_workers() const { return max_workers_; }

  // Queues a slice for testing; its number is its place in the order of push calls.
  void push(std::unique_ptr<Slice> slice) {
    {
      std::lock_guard lock(mu_);
      slices_.push_back(std::move(slice));
      done_.push_back(0);
      queue_.push_back(slices_.size() - 1);
    }
    wake_.notify_one();
    // The caller tests too while it waits: one worker more per slice handed on beyond the
    // first, up to the limit with the caller.
    ++pushed_;
    if (workers_.size() + 1 < std::min(max_workers_, pushed_) && !no_threads_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        no_threads_ = true;
      }
    }
  }

  // Slice `i` once tested (pushed before), testing queued slices on the calling thread
  // meanwhile.
  Slice& wait(std::size_t i) {
    std::unique_lock lock(mu_);
    while (!done_[i]) {
      if (!queue_.empty()) {
        test_next(lock);
        continue;
      }
      finished_.wait(lock);
    }
    return *slices_[i];
  }

  // Whether slice `i` has been tested.
  bool ready(std::size_t i) {
    std::lock_guard lock(mu_);
    return done_[i] != 0;
  }

  // Drops the slices not yet taken and waits for the workers; the slices stay readable.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      test_next(lock);
    }
  }

  // Takes the next queued slice and tests it with the lock let go, held again once the
  // slice is marked tested.
  void test_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t next = queue_.front();
    queue_.pop_front();
    Slice& s = *slices_[next];
    lock.unlock();
    test(s);
    lock.lock();
    done_[next] = 1;
    finished_.notify_all();
  }

  void test(Slice& s) const { test_part(db_, s, query_, reading_); }

  vemo_sync_core::SyncDb& db_;
  const search::SearchQuery& query_;
  const docs::Parts& reading_;
  const std::size_t max_workers_;
  std::vector<std::thread> workers_;  // the caller's alone
  std::size_t pushed_ = 0;            // the caller's alone
  bool no_threads_ = false;           // the caller's alone

  std::mutex mu_;
  std::condition_variable wake_;      // a slice queued, or stopping
  std::condition_variable finished_;  // a slice tested
  // Guarded by mu_: the slices (a worker owns a slice between taking it and marking it
  // done; the caller reads it after), which are done, which wait, and whether to stop.
  std::vector<std::unique_ptr<Slice>> slices_;
  std::vector<char> done_;
  std::deque<std::size_t> queue_;
  bool stopping_ = false;
};

// Goes through the candidates in listing order and keeps the documents of the matches
// `skip` onwards until it holds `take`. Tests that open nothing cost little: each listing
// page is one wave, tested on the calling thread. Those that open texts go through the
// pipeline, which may run ahead of the first untested candidate by a distance that grows
// from what the answer still needs, so a broad term opens little more than its answer and
// a rare one keeps every worker busy.
class Collector {
 public:
  Collector(vemo_sync_core::SyncDb& db, const MailKeys& keys, const search::SearchQuery& query,
            std::size_t skip, std::size_t take)
      : db_(db),
        keys_(keys),
        query_(query),
        reading_(match_parts(query)),
        skip_(skip),
        take_(take) {}

  bool full() const { return out_.size() + chosen_.size() >= take_; }

  // Hands the page's candidates on; with the pipeline, the last of them may still be in
  // test when it returns (finish waits for them).
  AppResult<void> add(std::vector<RowMap> page) {
    if (!reading_.texts) return add_wave(std::move(page));
    if (!pipeline_) {
      pipeline_ = std::make_unique<Pipeline>(db_, query_, reading_);
      first_ = std::max(kMinPerWorker * 2, skip_ + take_);
    }
    for (std::size_t at = 0; at < page.size() && !full();) {
      if (auto taken = take_tested(false); !taken) return taken;
      if (full()) break;
      const std::size_t ahead = std::min(kMaxAhead, std::max(first_, tested_));
      if (handed_ >= tested_ + ahead) {
        if (auto taken = take_tested(true); !taken) return taken;
        continue;
      }
      const std::size_t slice =
          std::clamp(ahead / (2 * pipeline_->max_workers()), kMinSlice, kMaxSlice);
      // What may be handed on now goes in slices of even size.
      const std::size_t open = std::min(tested_ + ahead - handed_, page.size() - at);
      const std::size_t pieces = (open + slice - 1) / slice;
      const std::size_t n = (open + pieces - 1) / pieces;
      auto next = std::make_unique<Pipeline::Slice>();
      next->threads.assign(std::make_move_iterator(page.begin() + at),
                           std::make_move_iterator(page.begin() + at + n));
      at += n;
      next->opener = std::make_unique<Opener>(keys_);
      handed_ += n;
      ++slices_;
      pipeline_->push(std::move(next));
    }
    return take_tested(false);
  }

  // Takes up every candidate handed on (or as many as the answer needs).
  AppResult<void> finish() {
    while (pipeline_ && taken_ < slices_ && !full()) {
      if (auto taken = take_tested(true); !taken) return taken;
    }
    return {};
  }

  // The answer: the whole documents of the matches kept.
  AppResult<std::vector<json>> result() && {
    if (!pipeline_) return std::move(out_);
    pipeline_->stop();
    // Each match is built with the opener of its slice, whose test unwrapped its row keys,
    // over its whole thread row (the listing read the brief one).
    auto whole = whole_rows();
    if (!whole) return app_fail(whole.error());
    std::vector<Answer> answers;
    std::vector<std::size_t> answer_of(slices_, SIZE_MAX);
    for (std::size_t i = 0; i < chosen_.size(); ++i) {
      const auto [slice, k] = chosen_[i];
      Pipeline::Slice& s = pipeline_->wait(slice);
      if (answer_of[slice] == SIZE_MAX) {
        answer_of[slice] = answers.size();
        answers.emplace_back().opener = s.opener.get();
      }
      Answer& a = answers[answer_of[slice]];
      // A thread that is no longer listed keeps the row it was listed with.
      RowMap& brief = s.threads[k];
      const SqlValue* id = rows::get(brief, "thread_id");
      auto it =
          id != nullptr && id->as_text() != nullptr ? whole->find(*id->as_text()) : whole->end();
      if (it != whole->end()) {
        a.threads.push_back(it->second);  // a copy: a thread listed twice is answered twice
      } else {
        a.threads.push_back(std::move(brief));
      }
      a.slots.push_back(i);
    }
    if (auto built = build_answers(db_, answers); !built) return app_fail(built.error());
    std::vector<json> out(chosen_.size());
    for (auto& a : answers) {
      for (std::size_t i = 0; i < a.slots.size() && i < a.docs.size(); ++i) {
        out[a.slots[i]] = std::move(a.docs[i]);
      }
    }
    return out;
  }

 private:
  // Candidates the pipeline may hold beyond the first untested one, at most, and the
  // candidates of one slice.
  static constexpr std::size_t kMaxAhead = 2048;
  static constexpr std::size_t kMinSlice = kMinPerWorker;
  static constexpr std::size_t kMaxSlice = 32;

  // The whole listed rows of the matches kept, by thread id, in one statement.
  AppResult<std::unordered_map<std::string, RowMap>> whole_rows() {
    std::unordered_map<std::string, RowMap> out;
    rows::Condition ids;
    for (const auto& [slice, k] : chosen_) {
      const SqlValue* id = rows::get(pipeline_->wait(slice).threads[k], "thread_id");
      if (id != nullptr && id->as_text() != nullptr) ids.params.push_back(*id);
    }
    if (ids.params.empty()) return out;
    ids.sql = fmt::format("t.thread_id IN ({})", rows::placeholders(ids.params.size()));
    auto listed = rows::listed_threads(db_, ids, ids.params.size(), 0);
    if (!listed) return app_fail(listed.error());
    for (auto& row : *listed) {
      const SqlValue* id = rows::get(row, "thread_id");
      if (id != nullptr && id->as_text() != nullptr) out.emplace(*id->as_text(), std::move(row));
    }
    return out;
  }

  // Takes up the next slice in listing order when it is tested (with `wait`, once it is),
  // and any that follow it already tested.
  AppResult<void> take_tested(bool wait) {
    while (taken_ < slices_ && !full()) {
      if (!wait && !pipeline_->ready(taken_)) break;
      wait = false;
      Pipeline::Slice& s = pipeline_->wait(taken_);
      if (s.failed) return app_fail(*s.failed);
      const std::size_t kept = chosen_.size();
      for (std::size_t k = 0; k < s.matched.size() && !full(); ++k) {
        if (!s.matched[k]) continue;
        if (matched_++ < skip_) continue;
        chosen_.emplace_back(taken_, k);
      }
      tested_ += s.threads.size();
      // A slice with no match in the answer is done with: its rows and row keys go now.
      if (chosen_.size() == kept) {
        s.threads = {};
        s.opener.reset();
      }
      ++taken_;
    }
    // The answer is complete: nothing queued behind it is tested.
    if (full()) pipeline_->stop();
    return {};
  }

  AppResult<void> add_wave(std::vector<RowMap> threads) {
    std::vector<Part> parts = split(std::move(threads), 1, keys_);
    if (auto tested = test_parts(db_, parts, query_, reading_); !tested) return tested;

    // The matches answered, in listing order.
    std::vector<RowMap> chosen;
    Part& part = parts.front();
    for (std::size_t k = 0; k < part.threads.size() && out_.size() + chosen.size() < take_; ++k) {
      if (!part.matched[k]) continue;
      if (matched_++ < skip_) continue;
      chosen.push_back(std::move(part.threads[k]));
    }
    if (chosen.empty()) return {};

    // Nothing was opened: spread the answers over fresh openers.
    std::vector<Answer> answers(workers_for(chosen.size() * kMinPerWorker / 2));
    std::vector<std::unique_ptr<Opener>> openers;
    for (auto& a : answers) {
      openers.push_back(std::make_unique<Opener>(keys_));
      a.opener = openers.back().get();
    }
    const std::size_t base = out_.size();
    const std::size_t per = (chosen.size() + answers.size() - 1) / answers.size();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      Answer& a = answers[i / per];
      a.threads.push_back(std::move(chosen[i]));
      a.slots.push_back(base + i);
    }
    std::erase_if(answers, [](const Answer& a) { return a.threads.empty(); });
    if (auto built = build_answers(db_, answers); !built) return built;
    out_.resize(base + chosen.size());
    for (auto& a : answers) {
      for (std::size_t i = 0; i < a.slots.size() && i < a.docs.size(); ++i) {
        out_[a.slots[i]] = std::move(a.docs[i]);
      }
    }
    return {};
  }

  vemo_sync_core::SyncDb& db_;
  const MailKeys& keys_;
  const search::SearchQuery& query_;
  const docs::Parts reading_;
  const std::size_t skip_;
  const std::size_t take_;
  std::size_t matched_ = 0;
  std::vector<json> out_;  // the answer so far, of tests that open nothing

  // The pipeline of tests that open texts, and the matches kept as (slice, place in it).
  std::unique_ptr<Pipeline> pipeline_;
  std::vector<std::pair<std::size_t, std::size_t>> chosen_;
  std::size_t first_ = 0;   // candidates handed on before any is tested
  std::size_t handed_ = 0;  // candidates handed on
  std::size_t tested_ = 0;  // candidates tested and taken up, in listing order
  std::size_t slices_ = 0;  // slices handed on
  std::size_t taken_ = 0;   // slices taken up
};

// Whether the marks waiting are few enough to index before answering.
AppResult<bool> small_backlog(vemo_sync_core::SyncDb& db) {
  auto row =
      db.query_one_values("SELECT COUNT(*) FROM (SELECT 1 FROM mail_search_dirty LIMIT ?)",
                          {vemo_sync_core::SqlValue(static_cast<std::int64_t>(kIndexAhead + 1))});
  if (!row) return app_fail(db_err(row.error()));
  if (!*row || (*row)->empty() || !(**row)[0].as_integer()) return true;
  return static_cast<std::size_t>(*(**row)[0].as_integer()) <= kIndexAhead;
}

// How many threads a query of one kind of condition lists, roughly, against how many
// threads there are: this picks how its candidate pages are read, never what they hold.
// For tags alone, the fewest live links any of its tags has (at most that many threads
// meet it); for a term alone, the threads still waiting to be indexed (every one of them
// is a candidate). None for other queries, or when a count fails (the listing then reads
// the plain way, and reports the store's failure).
struct Density {
  std::int64_t candidates = 0;
  std::int64_t threads = 0;  // a bound: the largest rowid
};

std::optional<Density> density(vemo_sync_core::SyncDb& db, const search::SearchQuery& q) {
  const bool term = q.term && !search_index::query::terms(*q.term).empty();
  const bool tags = !q.tag.empty();
  if (q.any || term == tags || q.from || q.to || q.date || q.pinned || q.archived || q.files ||
      (q.term && !term) || q.tag_ids.size() < q.tag.size()) {
    return std::nullopt;
  }
  auto count = [&](std::string_view sql,
                   const vemo_sync_core::Params& params) -> std::optional<std::int64_t> {
    auto row = db.query_one_values(sql, params);
    if (!row || !*row || (*row)->empty()) return std::nullopt;
    if (const auto* n = (**row)[0].as_integer()) return *n;
    return std::int64_t{0};  // NULL: no rows
  };
  Density d;
  if (term) {
    auto n = count("SELECT COUNT(*) FROM mail_search_dirty", {});
    if (!n) return std::nullopt;
    d.candidates = *n;
  }
  for (std::size_t i = 0; i < q.tag.size(); ++i) {
    const auto& ids = q.tag_ids[i];
    if (ids.empty()) return std::nullopt;  // matches nothing: any plan is quick
    vemo_sync_core::Params params;
    for (const auto& id : ids) params.emplace_back(id);
    auto n = count(fmt::format("SELECT COUNT(*) FROM thread_tag WHERE thread_tag_tag_id IN ({}) "
                               "AND thread_tag_removed = 0",
                               rows::placeholders(ids.size())),
                   params);
    if (!n) return std::nullopt;
    d.candidates = i == 0 ? *n : std::min(d.candidates, *n);
  }
  // The largest rowid bounds the number of threads, and costs one step of the table's tree.
  auto threads = count("SELECT max(rowid) FROM thread", {});
  if (!threads) return std::nullopt;
  d.threads = *threads;
  return d;
}

// Whether walking the threads newest first finds the rows up to `end` sooner than gathering
// and ordering all the candidates: the walk passes about end × threads / candidates threads,
// the gathering reads every candidate.
bool walk_newest_first(const std::optional<Density>& d, std::uint64_t end) {
  if (!d || d->candidates <= 0) return false;
  const double n = static_cast<double>(d->candidates);
  return n * n >= static_cast<double>(end) * static_cast<double>(d->threads);
}

}  // namespace

AppResult<std::vector<nlohmann::json>> search(
    vemo_sync_core::SyncDb& db, const search_index::tokens::IndexKey& key, const MailKeys& keys,
    const search::SearchQuery& query, std::size_t skip, std::size_t take,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool* backlog_left) {
  if (backlog_left != nullptr) *backlog_left = false;
  if (auto opened = index::open(db, key); !opened) return app_fail(opened.error());
  bool ahead = true;
  if (deadline) {
    auto small = small_backlog(db);
    if (!small) return app_fail(small.error());
    ahead = *small;
    if (!ahead && backlog_left != nullptr) *backlog_left = true;
  }
  while (ahead && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
    auto handled = index::index_batch(db, key, keys, deadline);
    if (!handled) return app_fail(handled.error());
    if (*handled == 0) break;
  }
  const rows::Condition cond = search::candidates(query, key);
  if (take == 0) return std::vector<nlohmann::json>{};
  Collector collect(db, keys, query, skip, take);
  // A test that opens nothing is cheap and the condition already is most of it: the first
  // page then holds as many candidates as the answer would with all of them matching.
  const bool opens_texts = match_parts(query).texts;
  std::size_t page = kCandidatePage;
  if (!opens_texts) page = std::clamp(skip + take, take, kMaxCandidatePage);
  const std::optional<Density> dense = density(db, query);
  for (std::uint64_t offset = 0;;) {
    // A test of opened texts reads neither the "new" flag nor the profile: its candidates
    // are listed without them, and the rows of the answer are read whole.
    const bool newest_first = walk_newest_first(dense, offset + page);
    auto rows = opens_texts    ? rows::listed_brief_threads(db, cond, page, offset, newest_first)
                : newest_first ? rows::listed_threads_newest_first(db, cond, page, offset)
                               : rows::listed_threads(db, cond, page, offset);
    if (!rows) return app_fail(rows.error());
    const std::size_t got = rows->size();
    if (auto added = collect.add(std::move(*rows)); !added) return app_fail(added.error());
    if (collect.full()) break;
    if (got < page) {
      if (auto finished = collect.finish(); !finished) return app_fail(finished.error());
      break;
    }
    offset += got;
    page = opens_texts ? std::min(page * 16, kMaxBriefPage) : std::min(page * 8, kMaxCandidatePage);
  }
  return std::move(collect).result();
}

}  // namespace vemo::local_mail::find
