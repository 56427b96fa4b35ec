// "mail_local_search" end to end through the in-process shell host on a seeded store with
// sealed fields: free text through the blind-token index with a tag filter given in another
// case, the whole-word rule for short terms, paging, and the same answer whether the indexer
// is behind or has caught up. (The command rows are awaitable<Reply> coroutines.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/search.hpp"
#include "src/vemo/local_mail/search_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/search_index/index.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

// Fixture holding a fresh store, the in-process host and a mail keyring. It can be searched three
// ways: call and ids go through the shell command, direct calls find::search, and plain_matches
// opens the listed threads without the index. Tests compare these answers, so the seeding helpers
// must leave all three looking at the same database.
class SearchCommand : public ::testing::Test {
 protected:
  // Runs after the members are built, so host_ and its root directory already exist. It throws
  // instead of asserting because a gtest ASSERT returns from the function, which a constructor
  // does not allow. The keys stay uninstalled until unlock, which lets a test look at the locked
  // state first.
  SearchCommand() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    // The host and the fixture hold the same state, so rows inserted through db() are the rows the
    // command searches.
    host_.app().manage(state_);
    testing::create_mail_tables(db());
  }

  // Installs random keys and then opens version 1 of the mail keyring, the version thread and tag
  // seal with. The mail keys are replaced under their mutex because the state is shared with the
  // host.
  void unlock() {
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }

  vemo_sync_core::SyncDb& db() { return *state_->db; }

  // A thread with one accepted message whose subject and text are sealed.
  void thread(const std::string& id, const std::string& updated, const std::string& body) {
    // Each sealer is built for one row id, so the thread and its message need one each. Thread t1
    // gets the message m-t1.
    const testing::RowSealer t(ring_, 1, id);
    const testing::RowSealer m(ring_, 1, fmt::format("m-{}", id));
    insert(db(), "thread",
           {{"thread_id", id},
            {"thread_subject", t.seal("thread_subject", fmt::format("Note {}", id))},
            {"thread_updated", updated}});
    insert(db(), "message",
           {{"message_id", fmt::format("m-{}", id)},
            {"message_thread_id", id},
            {"message_text", m.seal("message_text", body)},
            {"message_status", "accepted"}});
  }
  // Seals the tag name under the tag's own id and writes one live link per thread. The link id
  // joins both ids, so g-work on t1 gives tt-g-workt1, and listing a thread twice would repeat
  // that id.
  void tag(const std::string& tag_id, const std::string& name,
           const std::vector<std::string>& threads) {
    const testing::RowSealer s(ring_, 1, tag_id);
    insert(db(), "tag", {{"tag_id", tag_id}, {"tag_name", s.seal("tag_name", name)}});
    for (const auto& t : threads) {
      insert(db(), "thread_tag",
             {{"thread_tag_id", fmt::format("tt-{}{}", tag_id, t)},
              {"thread_tag_thread_id", t},
              {"thread_tag_tag_id", tag_id},
              {"thread_tag_removed", 0}});
    }
  }

  // Every thread marked as not yet indexed (again).
  void mark_all_dirty() {
    // A thread already in the table has its gen raised instead of failing on the duplicate id. The
    // WHERE true is needed by SQLite's parser: without it, the ON after a SELECT is read as the
    // start of a join condition.
    auto r = db().execute(
        "INSERT INTO mail_search_dirty (thread_id, gen) SELECT thread_id, 1 FROM thread "
        "WHERE true ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1");
    if (!r) throw std::runtime_error(r.error().to_string());
  }

  // The plain way to answer a query: every listed thread, opened whole, tested in listing
  // order. Every match, unpaged.
  std::vector<json> plain_matches(const MailKeys& keys, const search::SearchQuery& q) {
    auto listed = rows::listed_threads(db(), {"1 = 1", {}}, 1000, 0);
    if (!listed) throw std::runtime_error(listed.error().to_string());
    auto all = docs::thread_docs(db(), keys, *listed);
    if (!all) throw std::runtime_error(all.error().to_string());
    std::vector<json> out;
    for (auto& d : *all) {
      if (search::matches(d, q)) out.push_back(std::move(d));
    }
    return out;
  }
  // The page of `matches` at `skip`, of at most 20.
  static std::vector<json> page_of(const std::vector<json>& matches, std::size_t skip) {
    // Both ends are clamped to the size, so 68 matches at skip 60 give the 8 from 60 to 67, and a
    // skip past the end gives an empty page rather than an invalid range.
    const std::size_t begin = std::min(skip, matches.size());
    const std::size_t end = std::min(matches.size(), skip + 20);
    return {matches.begin() + begin, matches.begin() + end};
  }

  Reply call(json args) {
    auto f = host_.invoke("mail_local_search", std::move(args));
    // The wait is bounded so that a command that never replies fails the test instead of hanging
    // the run.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("no reply");
    }
    return f.get();
  }
  std::vector<std::string> ids(json args) {
    Reply r = call(std::move(args));
    // EXPECT is used because ASSERT cannot return from a function with a result. The error text is
    // printed when the reply is not Json.
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.error;
    std::vector<std::string> out;
    for (const auto& d : r.value) out.push_back(d["id"]);
    return out;
  }

  // Ids the search finds for a term when the index is caught up or, with `behind`, when
  // it has indexed a single thread (a deadline already passed).
  std::vector<std::string> direct(const std::string& term, bool behind) {
    auto key = search_index::index::index_key(*state_);
    if (!key) throw std::runtime_error(key.error().to_string());
    search::SearchQuery q;
    q.term = term;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A deadline one second in the past makes the time budget spent before the search starts. With
    // no deadline the search indexes everything that is dirty first.
    if (behind) deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    MailKeys keys = ring_.opened({1});
    // Skip 0 and a limit of 1000 take the whole result, so callers compare full answers and not
    // just a first page.
    auto found = find::search(db(), *key, keys, q, 0, 1000, deadline);
    if (!found) throw std::runtime_error(found.error().to_string());
    std::vector<std::string> out;
    for (const auto& d : *found) out.push_back(d["id"]);
    return out;
  }
  std::int64_t dirty() {
    auto row = db().query_one_values("SELECT COUNT(*) FROM mail_search_dirty", {});
    // A failed query or a missing row gives -1, which cannot be mistaken for an empty table by a
    // check that expects 0.
    return row && *row ? *(*row)->front().as_integer() : -1;
  }

  // Member order matters: host_ keeps the address of router_, so the router must be built before
  // it and destroyed after it.
  app_lib::Router router_{commands::search_command_rows<AppState>()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  testing::MailKeyring ring_{{1}};
};

TEST_F(SearchCommand, TermAndTagThroughTheIndex) {
  // Both calls run before unlock. The well-formed query reports the lock, while the null tag
  // reports bad arguments, so arguments are parsed before the keys are checked.
  EXPECT_EQ(call({{"query", json::object()}}).error, "locked: master key not in memory");
  EXPECT_TRUE(call({{"query", {{"tag", nullptr}}}}).error.starts_with("invalid args `query`"));
  unlock();
  thread("t1", "2024-01-05T00:00:00.000Z", "All the information you asked for");
  thread("t2", "2024-01-04T00:00:00.000Z", "An informal chat");
  thread("t3", "2024-01-03T00:00:00.000Z", "Information, untagged");
  thread("t4", "2024-01-02T00:00:00.000Z", "Nothing here; go");
  thread("t5", "2024-01-01T00:00:00.000Z", "gopher");
  tag("g-work", "work", {"t1", "t2", "t4"});
  tag("g-home", "Home", {"t3"});

  using V = std::vector<std::string>;
  // The rows trace the rules. "inform" finds t1, t2 and t3 by prefix, and the tag, trimmed and
  // case-folded, drops t3. "go" is short, so it finds t4 but not "gopher" in t5. An unknown tag
  // matches nothing instead of being ignored. With "or", t3 comes from its tag and t5 from its
  // text. Two tags must both be present, and no thread has both. The empty query lists everything,
  // newest first.
  struct Case {
    json query;
    V ids;
  } cases[] = {
      {{{"term", "inform"}, {"tag", {"  WORK "}}}, {"t1", "t2"}},
      {{{"term", "information"}}, {"t1", "t3"}},
      {{{"term", "informal"}}, {"t2"}},
      {{{"term", "go"}}, {"t4"}},
      {{{"term", "inform"}, {"tag", {"nope"}}}, V{}},
      {{{"term", "gopher"}, {"tag", {"home"}}, {"or", true}}, {"t3", "t5"}},
      {{{"tag", {"WORK", "home"}}}, V{}},
      {json::object(), {"t1", "t2", "t3", "t4", "t5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids({{"query", c.query}}), c.ids) << c.query.dump();
  // The searches have indexed this small store completely, so no thread is left marked.
  EXPECT_EQ(dirty(), 0);
}

TEST_F(SearchCommand, PagesOfTwenty) {
  unlock();
  for (int i = 0; i < 45; ++i) {
    // Seconds run down from 59 to 15, so t100 is the newest and ids rise in listing order.
    thread(fmt::format("t{}", 100 + i), fmt::format("2024-01-01T00:00:{:02}.000Z", 59 - i),
           "weekly report");
  }
  auto first = ids({{"query", {{"term", "report"}}}});
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), "t100");
  // Pages count from 1, and page 0 answers like page 1 or no page at all.
  EXPECT_EQ(ids({{"query", {{"term", "report"}}}, {"page", 1}}), first);
  EXPECT_EQ(ids({{"query", {{"term", "report"}}}, {"page", 0}}), first);
  // Page 3 skips 40 of the 45 matches, leaving t140 to t144. The page after it is empty, not an
  // error.
  auto third = ids({{"query", {{"term", "report"}}}, {"page", 3}});
  ASSERT_EQ(third.size(), 5u);
  EXPECT_EQ(third.front(), "t140");
  EXPECT_TRUE(ids({{"query", {{"term", "report"}}}, {"page", 4}}).empty());
}

TEST_F(SearchCommand, SameAnswerBehindAndCaughtUp) {
  unlock();
  for (int i = 0; i < 120; ++i) {
    const std::string stamp = fmt::format("2024-02-01T00:{:02}:{:02}.000Z", i / 60, i % 60);
    // Of every seven threads one says "information", one "informal", one "go" and four "gopher".
    // So "inform" must find the first two kinds, and "go" must leave out the large "gopher" group.
    const char* body = i % 7 == 0   ? "information"
                       : i % 7 == 1 ? "informal"
                       : i % 7 == 2 ? "go"
                                    : "gopher";
    thread(fmt::format("t{}", 1000 + i), stamp, body);
  }
  for (const std::string term : {"information", "inform", "go"}) {
    // Fresh marks every time: the index key check marks all threads on first open, and
    // this marks them again so the search runs with all but one still dirty.
    if (dirty() == 0) {
      mark_all_dirty();
    }
    // The late search has to come first, because the one without a deadline empties the dirty
    // table. The count checks prove that each search really ran in the state it is meant to test.
    const auto behind = direct(term, true);
    EXPECT_GT(dirty(), 100) << term;
    const auto caught_up = direct(term, false);
    EXPECT_EQ(dirty(), 0) << term;
    // Compares the ids in order, so a difference in sorting fails as well as a missing thread.
    EXPECT_EQ(behind, caught_up) << term;
    EXPECT_FALSE(caught_up.empty()) << term;
  }
}

// A mailbox of 150 threads far behind the indexer (more than one batch dirty, so the search
// matches the dirty ones directly and leaves them marked) answers every kind of query with
// the same documents as once the index has caught up, and as the plain way: every listed
// thread opened whole and tested.
TEST_F(SearchCommand, DirtyThreadsGiveTheAnswerOfTheCaughtUpIndex) {
  unlock();
  const testing::MailKeyring ring{{1, 2}};  // version 2 is never loaded here
  const MailKeys keys = ring.opened({1});
  const char* words[] = {"quarterly report", "information", "informal chat", "go",
                         "gopher",           "budget notes"};
  // The different moduli make the special cases overlap in many combinations: unopened keys,
  // pinned and deleted threads, HTML bodies, message status and attachments. Changing one shifts
  // which threads answer the queries below.
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("t{:03}", i);
    // Every eleventh subject is sealed with version 2, which keys does not hold, so all the search
    // paths must treat an unreadable subject alike.
    const testing::RowSealer ts(ring, i % 11 == 0 ? 2 : 1, id);
    insert(db(), "thread",
           {{"thread_id", id},
            {"thread_subject", ts.seal("thread_subject", fmt::format("Note {}", words[i % 6]))},
            {"thread_pinned", i % 9 == 0 ? 1 : 0},
            {"thread_deleted", i % 37 == 5 ? SqlValue("2024-03-01T00:00:00.000Z") : SqlValue()},
            {"thread_updated", fmt::format("2024-02-{:02}T00:00:{:02}.000Z", 1 + i % 27, i % 60)}});
    // One to three messages per thread, each with its own word. A term can therefore match through
    // a later message while the subject and the first message say something else.
    for (int k = 0; k < 1 + i % 3; ++k) {
      const std::string mid = fmt::format("{}-m{}", id, k);
      const testing::RowSealer ms(ring, (i + k) % 13 == 0 ? 2 : 1, mid);
      const bool html = (i + k) % 4 == 1;
      // For i = 1 and k = 0 this is "information" in an HTML body whose style block says "gopher".
      // A path that counted style text as words while another did not would give a different
      // answer.
      const std::string text = words[(i + k) % 6];
      insert(db(), "message",
             {{"message_id", mid},
              {"message_thread_id", id},
              {"message_subject", ms.seal("message_subject", "Re: plan")},
              {html ? "message_body" : "message_text",
               ms.seal(html ? "message_body" : "message_text",
                       html ? fmt::format("<p>{}</p><style>gopher</style>", text) : text)},
              {"message_quote", ms.seal("message_quote", "> earlier")},
              {"message_is_html", html ? 1 : 0},
              {"message_status", i % 17 == 3 ? "review" : "accepted"},
              {"message_sent", fmt::format("2024-01-01T00:00:{:02}.000Z", k)}});
      // The sender depends on i alone and is the same through a thread, while the recipient also
      // moves with k. The ids c0 to c6 match the seven contacts inserted further down.
      for (const auto& [role, who] : {std::pair{"from", i % 7}, std::pair{"to", (i + k) % 5}}) {
        insert(db(), "message_participant",
               {{"message_participant_id", fmt::format("{}-{}", mid, role)},
                {"message_participant_message_id", mid},
                {"message_participant_entity_id", fmt::format("c{}", who)},
                {"message_participant_role", role}});
      }
      if ((i + k) % 8 == 2) {
        const std::string aid = fmt::format("a-{}", mid);
        const testing::RowSealer as(ring, 1, aid);
        insert(db(), "attachment",
               {{"attachment_id", aid},
                {"attachment_filename", as.field("attachment_filename", "x.pdf")},
                {"attachment_ack", as.wrapped()},
                {"attachment_key_version", 1},
                {"attachment_bytes", 1234}});
        insert(db(), "message_attachment",
               {{"message_attachment_id", fmt::format("l-{}", mid)},
                {"message_attachment_message_id", mid},
                {"message_attachment_attachment_id", aid}});
      }
    }
  }
  for (int c = 0; c < 7; ++c) {
    insert(db(), "contact",
           {{"contact_id", fmt::format("c{}", c)},
            {"contact_email", fmt::format("person{}@example.org", c)},
            {"contact_name", fmt::format("Person {}", c)}});
  }
  std::vector<std::string> work, home;
  for (int i = 0; i < 150; ++i) (i % 3 == 0 ? work : home).push_back(fmt::format("t{:03}", i));
  // Work gets the 50 threads divisible by 3. Home keeps only the first 20 of the others, up to
  // t029, so many threads carry no tag.
  home.resize(20);
  tag("g-work", "work", work);
  tag("g-home", "home", home);

  auto key = search_index::index::index_key(*state_);
  ASSERT_TRUE(key);
  // Opening the index here gets the marking done on first open out of the way, so inside the loop
  // the dirty rows come from mark_all_dirty.
  ASSERT_TRUE(search_index::index::open(db(), *key));
  struct Case {
    json query;
    std::size_t skip;
  } cases[] = {
      {{{"term", "quarterly"}}, 0},
      {{{"term", "inform"}}, 20},
      {{{"term", "go"}}, 0},
      {{{"term", "note gopher"}}, 0},
      {{{"from", "PERSON 3"}}, 0},
      {{{"to", "person2@"}, {"term", "budget"}}, 0},
      {{{"files", true}}, 0},
      {{{"files", false}, {"term", "report"}}, 0},
      {{{"tag", {"Work"}}}, 20},
      {{{"tag", {"home"}}, {"term", "informal"}, {"or", true}}, 0},
      {{{"pinned", true}, {"date", {{"from", "2024-02-10"}}}}, 0},
      {json::object(), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.dump());
    search::SearchQuery q = c.query.get<search::SearchQuery>();
    // find::search is called without the command in front, so the tag ids are filled in by hand,
    // one inner list for each name in the query.
    for (const auto& name : q.tag) q.tag_ids.push_back({name == "home" ? "g-home" : "g-work"});

    const std::vector<json> plain = page_of(plain_matches(keys, q), c.skip);
    // Without this, a query that matches nothing would pass by comparing empty pages.
    ASSERT_FALSE(plain.empty());

    mark_all_dirty();
    bool left = false;
    // The dirty search must precede the one without a deadline, which indexes all the threads. The
    // flag and the unchanged count of 150 show that this answer came from matching dirty threads
    // directly.
    auto behind = find::search(db(), *key, keys, q, c.skip, 20,
                               std::chrono::steady_clock::now() + find::kIndexingBudget, &left);
    ASSERT_TRUE(behind) << behind.error().to_string();
    EXPECT_TRUE(left);
    EXPECT_EQ(dirty(), 150);
    auto caught_up = find::search(db(), *key, keys, q, c.skip, 20, std::nullopt);
    ASSERT_TRUE(caught_up) << caught_up.error().to_string();
    EXPECT_EQ(dirty(), 0);
    // Whole documents are compared in order, not just ids, so a field filled in differently on one
    // path fails too.
    EXPECT_EQ(json(*behind), json(plain));
    EXPECT_EQ(json(*caught_up), json(plain));
  }
}

// The threads a text search answers carry their "new" flag and their profile as every
// listing shows them, whether the search matched them still dirty or through the index,
// and a deep page is the plain way's too.
TEST_F(SearchCommand, TextMatchesAnswerWholeDocuments) {
  unlock();
  insert(db(), "profile",
         {{"profile_id", "p1"},
          {"profile_email", "me@example.org"},
          {"profile_label", "Work"},
          {"profile_access", "full"}});
  for (int i = 0; i < 90; ++i) {
    const std::string id = fmt::format("t{:02}", i);
    thread(id, fmt::format("2024-03-01T00:{:02}:{:02}.000Z", i / 60, i % 60),
           i % 4 == 3 ? "nothing to see" : "the alpha plan");
    // Every third thread gets the profile and the rest get null. The new flag follows the parity
    // of i, so the two vary independently.
    ASSERT_TRUE(db().run("UPDATE thread SET thread_profile_id = ? WHERE thread_id = ?",
                         {i % 3 == 0 ? SqlValue("p1") : SqlValue(), SqlValue(id)}));
    ASSERT_TRUE(db().run("UPDATE message SET message_new = ? WHERE message_thread_id = ?",
                         {SqlValue(std::int64_t{i % 2}), SqlValue(id)}));
  }
  auto key = search_index::index::index_key(*state_);
  ASSERT_TRUE(key);
  ASSERT_TRUE(search_index::index::open(db(), *key));
  const MailKeys keys = ring_.opened({1});
  search::SearchQuery q;
  q.term = "alpha";
  const std::vector<json> matching = plain_matches(keys, q);
  // Of the 90 threads, the 22 with i % 4 == 3 do not mention alpha, which leaves 68. Skip 60 then
  // gives a short last page of 8.
  ASSERT_EQ(matching.size(), 68u);
  for (std::size_t skip : {0, 40, 60}) {
    SCOPED_TRACE(skip);
    const std::vector<json> plain = page_of(matching, skip);
    mark_all_dirty();
    bool left = false;
    auto behind = find::search(db(), *key, keys, q, skip, 20,
                               std::chrono::steady_clock::now() + find::kIndexingBudget, &left);
    ASSERT_TRUE(behind) << behind.error().to_string();
    EXPECT_TRUE(left);
    auto caught_up = find::search(db(), *key, keys, q, skip, 20, std::nullopt);
    ASSERT_TRUE(caught_up) << caught_up.error().to_string();
    EXPECT_EQ(json(*behind), json(plain));
    EXPECT_EQ(json(*caught_up), json(plain));
  }
  // The first page holds both kinds of either.
  auto first_page = [&](auto wanted) {
    // Taking 20 from the start is within range because the size was asserted to be 68 above.
    return std::count_if(matching.begin(), matching.begin() + 20, wanted);
  };
  // These four checks keep the comparisons above meaningful. Newest first, the page runs from t89
  // down to t64, with 7 new threads and 6 that have the profile, so a path that dropped either
  // field would differ from the plain answer.
  EXPECT_GT(first_page([](const json& d) { return d["new"] == true; }), 0);
  EXPECT_GT(first_page([](const json& d) { return d["new"] == false; }), 0);
  EXPECT_GT(first_page([](const json& d) { return d["profile"]["label"] == "Work"; }), 0);
  EXPECT_GT(first_page([](const json& d) { return d["profile"]["label"].is_null(); }), 0);
}

// A tag that most threads carry is listed by walking the threads newest first, deeper
// pages by gathering its threads: every page is the plain way's, ties in the update time,
// threads without one, deleted and held threads and removed links included.
TEST_F(SearchCommand, TagAlonePagesAreThePlainWays) {
  unlock();
  std::vector<std::string> tagged;
  for (int i = 0; i < 70; ++i) {
    const std::string id = fmt::format("t{:02}", i);
    const testing::RowSealer t(ring_, 1, id);
    // The seconds repeat after 40 threads, so t00 and t40 share one update time and their order
    // rests on the tie-break alone. Threads 7, 26, 45 and 64 have no update time at all.
    insert(db(), "thread",
           {{"thread_id", id},
            {"thread_subject", t.seal("thread_subject", "Note")},
            {"thread_deleted", i % 23 == 4 ? SqlValue("2024-03-01T00:00:00.000Z") : SqlValue()},
            {"thread_updated",
             i % 19 == 7 ? SqlValue()
                         : SqlValue(fmt::format("2024-02-01T00:00:{:02}.000Z", 59 - i % 40))}});
    insert(db(), "message",
           {{"message_id", fmt::format("m-{}", id)},
            {"message_thread_id", id},
            {"message_status", i % 17 == 3 ? "review" : "accepted"}});
    // Leaves out one thread in ten, so 63 of the 70 carry the tag.
    if (i % 10 != 9) tagged.push_back(id);
  }
  tag("g-work", "work", tagged);
  // Done after tag(), which writes its links as live. The two link rows stay in the table with the
  // removed flag set, so a path that ignored the flag would list t05 and t31.
  ASSERT_TRUE(
      db().execute("UPDATE thread_tag SET thread_tag_removed = 1 "
                   "WHERE thread_tag_thread_id IN ('t05', 't31')"));
  auto key = search_index::index::index_key(*state_);
  ASSERT_TRUE(key);
  const MailKeys keys = ring_.opened({1});
  search::SearchQuery q;
  q.tag = {"work"};
  q.tag_ids = {{"g-work"}};

  const std::vector<json> matching = plain_matches(keys, q);
  // More than 40 matches guarantee that the pages at skip 0, 20 and 40 all hold something to
  // compare.
  ASSERT_GT(matching.size(), 40u);
  for (std::size_t skip : {0, 20, 40, 60}) {
    SCOPED_TRACE(skip);
    auto found = find::search(db(), *key, keys, q, skip, 20, std::nullopt);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(json(*found), json(page_of(matching, skip)));
  }
}

}  // namespace
}  // namespace vemo::local_mail
