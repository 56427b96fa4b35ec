// The search index over a real store: its tables and dirty-mark triggers, the key check,
// batches, malformed marks, a killed indexer, and the background runs through the shell
// host with the real application state.
#include "src/vemo/search_index/index.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/subject.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/search_index/indexer.hpp"
#include "src/vemo/search_index/query.hpp"
#include "src/vemo/search_index/store.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/forwarding_sync_db.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace vemo::search_index {
namespace {

using local_mail::MailKeys;
using local_mail::testing::insert;
using local_mail::testing::MailKeyring;
using local_mail::testing::RowSealer;
using tokens::IndexKey;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

IndexKey key_of(std::uint8_t fill) { return IndexKey::derive(std::vector<std::uint8_t>(32, fill)); }

std::vector<Row> rows(SyncDb& db, const std::string& sql) {
  auto r = db.query_all_values(sql, {});
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<Row>{};
}

std::int64_t count(SyncDb& db, const std::string& table) {
  auto r = rows(db, "SELECT count(*) FROM " + table);
  return r.empty() ? -1 : *r[0][0].as_integer();
}

// The ids of the marked threads, in id order.
std::set<std::string> dirty(SyncDb& db) {
  std::set<std::string> out;
  for (const auto& r : rows(db, "SELECT thread_id FROM mail_search_dirty")) {
    if (r[0].as_text()) out.insert(*r[0].as_text());
  }
  return out;
}

// Runs batches until one handles nothing; fails the test after far more than needed.
void drain(SyncDb& db, const IndexKey& key, const MailKeys& keys) {
  for (int i = 0; i < 1000; ++i) {
    auto handled = index::index_batch(db, key, keys, std::nullopt);
    ASSERT_TRUE(handled) << handled.error().to_string();
    if (*handled == 0) return;
  }
  FAIL() << "the indexer never ran dry";
}

// The threads whose index tokens match the free-text query under the key.
std::set<std::string> found(SyncDb& db, const IndexKey& key, const std::string& query) {
  auto expr = query::match_expression(key, query);
  EXPECT_TRUE(expr) << query;
  auto r = db.query_all_values(
      "SELECT d.thread_id FROM mail_search_doc d WHERE d.doc IN (SELECT rowid FROM mail_search "
      "WHERE mail_search MATCH ?)",
      {SqlValue(expr.value_or(""))});
  EXPECT_TRUE(r);
  std::set<std::string> out;
  if (r) {
    for (const auto& row : *r) out.insert(*row[0].as_text());
  }
  return out;
}

class SearchIndex : public ::testing::Test {
 protected:
  SearchIndex() { local_mail::testing::create_mail_tables(db()); }
  SyncDb& db() { return store_.db(); }

  // A thread with a sealed subject and one message with a sealed subject and text (or an
  // HTML body when `html` is set), under mail key `version`.
  void seed(const std::string& id, const std::string& subject, const std::string& text,
            std::uint32_t version = 1, bool html = false) {
    const RowSealer t(ring_, version, id);
    insert(db(), "thread", {{"thread_id", id}, {"thread_subject", t.seal("thread_subject", subject)}});
    const std::string m = id + "-m";
    const RowSealer s(ring_, version, m);
    insert(db(), "message",
           {{"message_id", m},
            {"message_thread_id", id},
            {"message_subject", s.seal("message_subject", subject)},
            {html ? "message_body" : "message_text",
             s.seal(html ? "message_body" : "message_text", text)},
            {"message_is_html", html ? 1 : 0},
            {"message_status", "accepted"}});
  }

  tarnwick_test_support::TempSyncDb store_;
  MailKeyring ring_{{1, 2}};
  const IndexKey key_ = key_of(1);
  const MailKeys keys_ = ring_.opened({1});
};

TEST_F(SearchIndex, TheFirstOpenMarksEveryThreadAndAStaleKeyCheckResets) {
  seed("t1", "Hello", "x");
  insert(db(), "thread", {{"thread_id", "gone"}, {"thread_deleted", "2025-01-01T00:00:00.000Z"}});
  ASSERT_TRUE(index::open(db(), key_));
  EXPECT_EQ(rows(db(), "SELECT count(*) FROM sqlite_master WHERE name IN ('mail_search', "
                       "'mail_search_doc', 'mail_search_dirty', 'mail_search_meta', "
                       "'mail_search_thread_insert', 'mail_search_thread_update', "
                       "'mail_search_thread_delete', 'mail_search_message_insert', "
                       "'mail_search_message_update', 'mail_search_message_delete')"),
            (std::vector<Row>{{10}}));
  const std::string marks = "SELECT thread_id, gen FROM mail_search_dirty ORDER BY thread_id";
  EXPECT_EQ(rows(db(), marks), (std::vector<Row>{{"gone", 1}, {"t1", 1}}));
  ASSERT_TRUE(index::open(db(), key_));
  EXPECT_EQ(rows(db(), marks), (std::vector<Row>{{"gone", 1}, {"t1", 1}}));

  drain(db(), key_, keys_);
  EXPECT_EQ(rows(db(), "SELECT thread_id, complete FROM mail_search_doc"),
            (std::vector<Row>{{"t1", 1}}));  // the deleted thread is not indexed
  for (const char* stale : {"NULL", "5", "'0123456789abcdef0123'"}) {
    SCOPED_TRACE(stale);
    ASSERT_TRUE(db().execute(std::string("UPDATE mail_search_meta SET value = ") + stale));
    ASSERT_TRUE(index::open(db(), key_));
    EXPECT_EQ(dirty(db()), (std::set<std::string>{"gone", "t1"}));
    EXPECT_EQ(count(db(), "mail_search_doc"), 0);
    EXPECT_EQ(count(db(), "mail_search"), 0);
    drain(db(), key_, keys_);
  }
}

TEST_F(SearchIndex, OnlyChangesOfWhatIsSearchedMarkAThread) {
  seed("t1", "a", "b");
  seed("t2", "c", "d");
  ASSERT_TRUE(index::open(db(), key_));
  struct Case {
    const char* sql;
    std::set<std::string> marked;
  } cases[] = {
      {"UPDATE message SET message_new = 0, message_status = 'sent', message_quote = 'q'", {}},
      {"UPDATE thread SET thread_pinned = 1, thread_done = 1, thread_updated = 'x'", {}},
      {"UPDATE message SET message_body = 'x' WHERE message_id = 't1-m'", {"t1"}},
      {"UPDATE message SET message_thread_id = 't2' WHERE message_id = 't1-m'", {"t1", "t2"}},
      {"UPDATE message SET message_deleted = 'now' WHERE message_id = 't2-m'", {"t2"}},
      {"UPDATE thread SET thread_subject = 'x' WHERE thread_id = 't2'", {"t2"}},
      {"UPDATE thread SET thread_deleted = 'now' WHERE thread_id = 't1'", {"t1"}},
      {"INSERT INTO message (message_id, message_thread_id) VALUES ('n', 't2')", {"t2"}},
      {"DELETE FROM message WHERE message_id = 'n'", {"t2"}},
      {"INSERT INTO message (message_id) VALUES ('orphan')", {}},
      {"INSERT INTO thread (thread_id) VALUES ('t3')", {"t3"}},
      {"DELETE FROM thread WHERE thread_id = 't3'", {"t3"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().execute("DELETE FROM mail_search_dirty"));
    ASSERT_TRUE(db().execute(c.sql));
    EXPECT_EQ(dirty(db()), c.marked) << c.sql;
  }
  // A further mark of a marked thread renews its generation.
  ASSERT_TRUE(db().execute("UPDATE thread SET thread_subject = 'y' WHERE thread_id = 't2'"));
  ASSERT_TRUE(db().execute("UPDATE thread SET thread_subject = 'z' WHERE thread_id = 't2'"));
  EXPECT_EQ(rows(db(), "SELECT gen FROM mail_search_dirty WHERE thread_id = 't2'"),
            (std::vector<Row>{{2}}));
}

TEST_F(SearchIndex, TheIndexHoldsTokensOnlyAndFollowsTheThreads) {
  seed("t1", "Quarterly report", "Figures attached");
  seed("t2", "Lunch", "<style>p{}</style><p>Tomorrow&nbsp;noon</p>", 1, true);
  seed("t3", "Unreadable", "Hidden words", 2);  // its key is not loaded
  ASSERT_TRUE(index::open(db(), key_));
  drain(db(), key_, keys_);

  EXPECT_TRUE(dirty(db()).empty());
  EXPECT_EQ(rows(db(), "SELECT thread_id, complete FROM mail_search_doc ORDER BY thread_id"),
            (std::vector<Row>{{"t1", 1}, {"t2", 1}, {"t3", 0}}));
  // Tokens only, each list sorted: their order says nothing of the order of the words.
  const RE2 tokens_only("([0-9a-f]{20}( [0-9a-f]{20})*)?");
  for (const auto& r : rows(db(), "SELECT words, prefixes FROM mail_search")) {
    for (const auto& v : r) {
      ASSERT_TRUE(v.as_text());
      EXPECT_TRUE(RE2::FullMatch(*v.as_text(), tokens_only)) << *v.as_text();
      std::vector<std::string> list;
      for (std::size_t at = 0; at < v.as_text()->size(); at += 21) {
        list.push_back(v.as_text()->substr(at, 20));
      }
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << *v.as_text();
    }
  }
  EXPECT_EQ(found(db(), key_, "quarter figures"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(found(db(), key_, "noon"), (std::set<std::string>{"t2"}));
  EXPECT_TRUE(found(db(), key_, "style").empty());
  EXPECT_TRUE(found(db(), key_, "hidden").empty());

  // No opened word reaches the database file.
  ASSERT_TRUE(db().query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {}));
  for (const char* name : {"vemo.sqlite", "vemo.sqlite-wal"}) {
    std::ifstream in(store_.dir() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const char* word : {"uarterly", "igures", "omorrow"}) {
      EXPECT_EQ(bytes.find(word), std::string::npos) << name << " holds " << word;
    }
  }

  // A new subject written here marks the thread and is found once indexed.
  ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
  auto written = local_mail::subject::set_subject(db(), keys_, "t1", "  Budget review ");
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(dirty(db()), (std::set<std::string>{"t1"}));
  drain(db(), key_, keys_);
  EXPECT_TRUE(dirty(db()).empty());
  EXPECT_EQ(found(db(), key_, "budget"), (std::set<std::string>{"t1"}));

  // A soft-deleted thread leaves the index.
  ASSERT_TRUE(db().execute("UPDATE thread SET thread_deleted = 'now' WHERE thread_id = 't2'"));
  drain(db(), key_, keys_);
  EXPECT_TRUE(found(db(), key_, "noon").empty());
  EXPECT_EQ(count(db(), "mail_search"), 2);
  EXPECT_EQ(count(db(), "mail_search_doc"), 2);
}

// An index written before tokens were stored sorted (its key check made over the text
// "index") is emptied and every thread marked on the next open, once.
TEST_F(SearchIndex, AnIndexInTheTextsOrderIsBuiltAnewOnce) {
  seed("t1", "Hello", "zebra apple mango");
  ASSERT_TRUE(index::open(db(), key_));
  drain(db(), key_, keys_);
  ASSERT_EQ(count(db(), "mail_search_doc"), 1);
  ASSERT_TRUE(db().run("UPDATE mail_search_meta SET value = ? WHERE key = 'key_check'",
                       {SqlValue(key_.token(tokens::kKeyCheckKind, "index"))}));
  ASSERT_TRUE(index::open(db(), key_));
  EXPECT_EQ(dirty(db()), (std::set<std::string>{"t1"}));
  EXPECT_EQ(count(db(), "mail_search_doc"), 0);
  EXPECT_EQ(count(db(), "mail_search"), 0);
  drain(db(), key_, keys_);
  ASSERT_TRUE(index::open(db(), key_));
  EXPECT_TRUE(dirty(db()).empty());
  EXPECT_EQ(found(db(), key_, "mango"), (std::set<std::string>{"t1"}));
}

TEST_F(SearchIndex, AReplacedDataKeyRebuildsEverything) {
  seed("t1", "Invoice", "due");
  seed("t2", "Party", "friday");
  ASSERT_TRUE(index::open(db(), key_));
  drain(db(), key_, keys_);
  const IndexKey other = key_of(2);
  ASSERT_TRUE(index::open(db(), other));
  EXPECT_EQ(dirty(db()), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(count(db(), "mail_search"), 0);
  drain(db(), other, keys_);
  EXPECT_EQ(found(db(), other, "invoice"), (std::set<std::string>{"t1"}));
  EXPECT_TRUE(found(db(), key_, "invoice").empty());
  ASSERT_TRUE(index::open(db(), other));
  EXPECT_TRUE(dirty(db()).empty());
}

TEST_F(SearchIndex, ARenewedMarkStaysAndAPassedDeadlineStillHandlesOne) {
  seed("t1", "One", "x");
  seed("t2", "Two", "y");
  ASSERT_TRUE(index::open(db(), key_));
  auto one = index::index_batch(db(), key_, keys_, index::Clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(dirty(db()).size(), 1u);

  // The batch read generation 1; the thread was marked again since: the mark stays.
  ASSERT_TRUE(db().execute("UPDATE mail_search_dirty SET gen = 2"));
  const std::string left = *dirty(db()).begin();
  ASSERT_TRUE(store::apply(db(), {store::Entry{left, 1, tokens::DocumentTokens{}, true}}));
  EXPECT_EQ(dirty(db()), (std::set<std::string>{left}));
  EXPECT_EQ(count(db(), "mail_search_doc"), 2);
  drain(db(), key_, keys_);
  EXPECT_TRUE(dirty(db()).empty());
}

// The background run builds the next batch while the one before it is written. A thread
// changed while its batch was in flight (here: every thread subject, renamed just before the
// first batch is written) keeps its mark and is indexed again, so every thread ends with the
// new word; a deleted thread and a mark without a thread are removed on the way.
TEST_F(SearchIndex, OverlappedBatchesEndWithEveryChangeIndexed) {
  constexpr int kThreads = 130;  // three batches
  for (int i = 0; i < kThreads; ++i) seed("t" + std::to_string(i), "original", "body words");
  insert(db(), "thread", {{"thread_id", "gone"}, {"thread_deleted", "x"}});
  ASSERT_TRUE(index::open(db(), key_));
  insert(db(), "mail_search_dirty", {{"thread_id", "ghost"}, {"gen", 1}});

  int calls = 0;
  const auto next_keys = [&]() -> std::optional<MailKeys> {
    if (++calls == 2) {
      for (int i = 0; i < kThreads; ++i) {
        const std::string id = "t" + std::to_string(i);
        const RowSealer t(ring_, 1, id);
        EXPECT_TRUE(db().run("UPDATE thread SET thread_subject = ? WHERE thread_id = ?",
                             {SqlValue(t.seal("thread_subject", "renamed")), SqlValue(id)}));
      }
    }
    return local_mail::copy_mail_keys(keys_);
  };
  auto handled = index::index_all(db(), key_, next_keys);
  ASSERT_TRUE(handled) << handled.error().to_string();
  EXPECT_GE(*handled, static_cast<std::size_t>(kThreads + 2));
  EXPECT_TRUE(dirty(db()).empty());
  EXPECT_EQ(count(db(), "mail_search_doc"), kThreads);
  EXPECT_EQ(found(db(), key_, "renamed").size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(found(db(), key_, "body").size(), static_cast<std::size_t>(kThreads));
}

// A lock stops the run before its next batch; the batch already read is still written.
TEST_F(SearchIndex, OverlappedBatchesStopAtALock) {
  for (int i = 0; i < 120; ++i) seed("t" + std::to_string(i), "subject", "text");
  ASSERT_TRUE(index::open(db(), key_));
  int calls = 0;
  auto handled = index::index_all(db(), key_, [&]() -> std::optional<MailKeys> {
    if (++calls > 1) return std::nullopt;
    return local_mail::copy_mail_keys(keys_);
  });
  ASSERT_TRUE(handled) << handled.error().to_string();
  EXPECT_EQ(*handled, index::kBatchSize);
  EXPECT_EQ(count(db(), "mail_search_doc"), static_cast<std::int64_t>(index::kBatchSize));
  EXPECT_EQ(dirty(db()).size(), 120 - index::kBatchSize);
}

TEST_F(SearchIndex, MalformedMarksNeverHoldUpValidOnes) {
  ASSERT_TRUE(index::open(db(), key_));
  // Sixty marks that can never be read as (text id, integer generation), ahead of the valid
  // ones in the table's order; ten of them name real threads.
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    if (i < 30) {
      ASSERT_TRUE(db().run("INSERT INTO mail_search_dirty (thread_id, gen) VALUES (?, 1)",
                           {SqlValue(vemo_sync_core::Blob{std::uint8_t(i)})}));
    } else {
      ASSERT_TRUE(db().run("INSERT INTO mail_search_dirty (thread_id, gen) VALUES (?, ?)",
                           {SqlValue("bad" + n), i % 2 ? SqlValue("x") : SqlValue(1.5)}));
    }
  }
  for (int i = 30; i < 40; ++i) seed("bad" + std::to_string(i), "Mended", "m");
  ASSERT_TRUE(db().execute("UPDATE mail_search_dirty SET gen = 'x' WHERE thread_id LIKE 'bad3_'"));
  for (int i = 0; i < 5; ++i) seed("ok" + std::to_string(i), "Valid", "v");
  ASSERT_EQ(count(db(), "mail_search_dirty"), 65);

  drain(db(), key_, keys_);
  EXPECT_EQ(count(db(), "mail_search_dirty"), 0);
  EXPECT_EQ(found(db(), key_, "valid").size(), 5u);
  EXPECT_EQ(found(db(), key_, "mended").size(), 10u);
}

// A store that passes everything through and, at the first token insert of a batch,
// reports on a pipe and waits there to be killed.
class StopsInTheBatch : public tarnwick_test_support::ForwardingSyncDb {
 public:
  StopsInTheBatch(SyncDb& inner, int fd) : ForwardingSyncDb(inner), fd_(fd) {}
  vemo_sync_core::Result<std::uint64_t> run(std::string_view sql,
                                            const vemo_sync_core::Params& p) override {
    auto out = inner().run(sql, p);
    if (sql.starts_with("INSERT INTO mail_search (rowid")) {
      const char c = 'x';
      (void)!::write(fd_, &c, 1);
      for (;;) ::pause();
    }
    return out;
  }
  vemo_sync_core::Result<void> with_transaction(vemo_sync_core::TransactionAction action) override {
    return inner().with_transaction([&](SyncDb& tx) {
      StopsInTheBatch wrapped(tx, fd_);
      return action(wrapped);
    });
  }

 private:
  int fd_;
};

TEST(SearchIndexCrash, AKilledBatchLosesNoMark) {
  tarnwick_test_support::TempDir dir("vemo-index-kill");
  const std::string path = (dir / "vemo.sqlite").string();
  MailKeyring ring({1});
  const IndexKey key = key_of(3);
  {
    auto db = vemo_sync_sqlite::open_sync_db(path);
    ASSERT_TRUE(db);
    local_mail::testing::create_mail_tables(**db);
    for (int i = 0; i < 8; ++i) {
      const std::string id = "t" + std::to_string(i);
      const RowSealer s(ring, 1, id);
      insert(**db, "thread", {{"thread_id", id}, {"thread_subject", s.seal("thread_subject", "Kept")}});
    }
    ASSERT_TRUE(index::open(**db, key));
  }  // closed before the fork: the child opens its own connection

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = vemo_sync_sqlite::open_sync_db(path);
    if (!db) ::_exit(2);
    StopsInTheBatch stopping(**db, fds[1]);
    (void)index::index_batch(stopping, key, ring.opened({1}), std::nullopt);
    ::_exit(3);  // never reached: the batch waits to be killed
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the child never reached the batch's writes";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(fds[0]);

  auto db = vemo_sync_sqlite::open_sync_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(count(**db, "mail_search_dirty"), 8);
  EXPECT_EQ(count(**db, "mail_search_doc"), 0);
  EXPECT_EQ(count(**db, "mail_search"), 0);
  ASSERT_TRUE(index::open(**db, key));
  drain(**db, key, ring.opened({1}));
  EXPECT_EQ(found(**db, key, "kept").size(), 8u);
}

// The background runs through the shell host and the registered application state.
class BackgroundIndexer : public ::testing::Test {
 protected:
  BackgroundIndexer() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    local_mail::testing::create_mail_tables(db());
  }
  SyncDb& db() { return *state_->db; }
  void unlock(const std::vector<std::uint32_t>& versions) {
    state_->install_keys(vemo_client::SecretBytes::copy_of(std::vector<std::uint8_t>(32, 9)),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened(versions);
  }
  void seed(const std::string& id, const std::string& subject, std::uint32_t version = 1) {
    const RowSealer s(ring_, version, id);
    insert(db(), "thread", {{"thread_id", id}, {"thread_subject", s.seal("thread_subject", subject)}});
  }
  bool idle() { return !state_->indexing.load() && dirty(db()).empty(); }

  MailKeyring ring_{{1, 2}};
  app_lib::TestHost host_;
  std::shared_ptr<AppState> state_;
};

TEST_F(BackgroundIndexer, ARequestWhileARunIsFinishingIsNotLost) {
  unlock({1});
  std::promise<void> reached, resume;
  auto resumed = resume.get_future().share();
  std::atomic<int> pauses{0};
  IndexerHooks hooks;
  hooks.before_release = [&, resumed] {
    if (pauses.fetch_add(1) == 0) {
      reached.set_value();
      resumed.wait();
    }
  };
  install(*state_, host_.app(), hooks);
  seed("t1", "First");
  state_->schedule_index(*state_);
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // The run has found nothing more to do but still holds the flag: this request is dropped.
  seed("t2", "Second");
  state_->schedule_index(*state_);
  EXPECT_TRUE(state_->indexing.load());
  resume.set_value();

  ASSERT_TRUE(tarnwick_test_support::eventually([&] { return idle(); }));
  const IndexKey key = IndexKey::derive(std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(found(db(), key, "second"), (std::set<std::string>{"t2"}));
}

TEST_F(BackgroundIndexer, LoadedKeysReopenIncompleteThreadsAndFailuresAreLogged) {
  vemo_sync_core::logging::CaptureScope capture;
  vemo_sync_core::logging::set_max_level(vemo_sync_core::logging::Level::Info);
  const auto failures = [&] {
    int n = 0;
    for (const auto& r : capture.sink().records()) {
      auto j = nlohmann::json::parse(r.message, nullptr, false);
      if (j.is_object() && j.value("event", "") == "search_index.failed") {
        EXPECT_EQ(j.value("error_name", ""), "Database");
        ++n;
      }
    }
    return n;
  };
  install(*state_, host_.app());
  seed("t1", "Later", 2);

  // Locked: the run ends at once, silently, and clears the flag.
  state_->schedule_index(*state_);
  ASSERT_TRUE(tarnwick_test_support::eventually([&] { return !state_->indexing.load(); }));

  unlock({1});
  state_->schedule_index(*state_);
  ASSERT_TRUE(tarnwick_test_support::eventually([&] { return idle(); }));
  EXPECT_EQ(rows(db(), "SELECT complete FROM mail_search_doc"), (std::vector<Row>{{0}}));

  {
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1, 2});
  }
  state_->keys_changed(*state_);
  ASSERT_TRUE(tarnwick_test_support::eventually([&] {
    return idle() && rows(db(), "SELECT complete FROM mail_search_doc") == std::vector<Row>{{1}};
  }));
  const IndexKey key = IndexKey::derive(std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(found(db(), key, "later"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(failures(), 0);

  // A statement that fails in a run is logged once with its kind, and the flag is cleared.
  ASSERT_TRUE(db().execute("CREATE TRIGGER hold BEFORE INSERT ON mail_search_doc "
                           "BEGIN SELECT RAISE(ABORT, 'held'); END"));
  seed("t2", "Blocked");
  state_->schedule_index(*state_);
  ASSERT_TRUE(tarnwick_test_support::eventually([&] { return !state_->indexing.load(); }));
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(dirty(db()), (std::set<std::string>{"t2"}));
}

}  // namespace
}  // namespace vemo::search_index
