#include "src/vemo/local_mail/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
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

// One worker's share of a wave: its threads, their rows, its opener (kept for the wave, so
// that the whole documents of its matches reuse the row keys its test unwrapped).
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

// The candidates' tests, in parallel when they open sealed texts: each part's `matched`.
// Each worker reads its own part's rows; the store takes their statements one at a time.
AppResult<void> test_parts(vemo_sync_core::SyncDb& db, std::vector<Part>& parts,
                           const search::SearchQuery& query, const docs::Parts& reading) {
  auto test = [&](std::size_t i) {
    Part& part = parts[i];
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
  };
  in_parallel(parts.size(), test);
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

// Goes through the candidates of one listing page in listing order, a wave at a time, and
// appends the documents of the matches `skip` onwards to `out` until it holds `take`.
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

  bool full() const { return out_.size() >= take_; }
  std::vector<json> result() && { return std::move(out_); }

  AppResult<void> add(std::vector<RowMap> page) {
    // Tests that open nothing cost little: the whole page is one wave. Those that open texts
    // go in waves that grow from what the answer still needs, so a broad term opens little
    // more than its answer and a rare one opens its candidates on every worker.
    if (!reading_.texts) return add_wave(std::move(page));
    if (wave_ == 0) wave_ = std::max(kMinPerWorker * 2, skip_ + take_);
    for (std::size_t at = 0; at < page.size() && !full();) {
      const std::size_t n = std::min(wave_, page.size() - at);
      std::vector<RowMap> threads(std::make_move_iterator(page.begin() + at),
                                  std::make_move_iterator(page.begin() + at + n));
      at += n;
      if (auto done = add_wave(std::move(threads)); !done) return done;
      wave_ = std::min(wave_ * 2, kMaxCandidatePage);
    }
    return {};
  }

 private:
  AppResult<void> add_wave(std::vector<RowMap> threads) {
    const std::size_t n = reading_.texts ? workers_for(threads.size()) : 1;
    std::vector<Part> parts = split(std::move(threads), n, keys_);
    if (auto tested = test_parts(db_, parts, query_, reading_); !tested) return tested;

    // The matches answered, in listing order; each stays with the opener of its part when
    // its test opened its texts.
    std::vector<std::pair<std::size_t, RowMap>> chosen;  // (part, thread)
    for (std::size_t p = 0; p < parts.size() && out_.size() + chosen.size() < take_; ++p) {
      for (std::size_t k = 0; k < parts[p].threads.size(); ++k) {
        if (!parts[p].matched[k]) continue;
        if (matched_++ < skip_) continue;
        chosen.emplace_back(p, std::move(parts[p].threads[k]));
        if (out_.size() + chosen.size() == take_) break;
      }
    }
    if (chosen.empty()) return {};

    std::vector<Answer> answers;
    if (reading_.texts) {
      answers.resize(parts.size());
      for (std::size_t p = 0; p < parts.size(); ++p) answers[p].opener = parts[p].opener.get();
    } else {
      // Nothing was opened: spread the answers over fresh openers.
      answers.resize(workers_for(chosen.size() * kMinPerWorker / 2));
      for (auto& a : answers) {
        fresh_.push_back(std::make_unique<Opener>(keys_));
        a.opener = fresh_.back().get();
      }
    }
    const std::size_t base = out_.size();
    const std::size_t per = (chosen.size() + answers.size() - 1) / answers.size();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      Answer& a = answers[reading_.texts ? chosen[i].first : i / per];
      a.threads.push_back(std::move(chosen[i].second));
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
    fresh_.clear();
    return {};
  }

  vemo_sync_core::SyncDb& db_;
  const MailKeys& keys_;
  const search::SearchQuery& query_;
  const docs::Parts reading_;
  const std::size_t skip_;
  const std::size_t take_;
  std::size_t matched_ = 0;
  std::size_t wave_ = 0;  // threads of the next wave that opens texts
  std::vector<json> out_;
  std::vector<std::unique_ptr<Opener>> fresh_;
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
  using vemo_sync_core::SqlValue;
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
    for (const auto& id : ids) params.push_back(SqlValue(id));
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
  std::size_t page = kCandidatePage;
  if (!match_parts(query).texts) page = std::clamp(skip + take, take, kMaxCandidatePage);
  const std::optional<Density> dense = density(db, query);
  for (std::uint64_t offset = 0;;) {
    auto rows = walk_newest_first(dense, offset + page)
                    ? rows::listed_threads_newest_first(db, cond, page, offset)
                    : rows::listed_threads(db, cond, page, offset);
    if (!rows) return app_fail(rows.error());
    const std::size_t got = rows->size();
    if (auto added = collect.add(std::move(*rows)); !added) return app_fail(added.error());
    if (collect.full() || got < page) return std::move(collect).result();
    offset += got;
    page = std::min(page * 8, kMaxCandidatePage);
  }
}

}  // namespace vemo::local_mail::find
