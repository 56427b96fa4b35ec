// The two stages of a search over a real seeded store: the SQL candidate conditions and the
// test of the opened documents must agree on the sender, recipient, date, flag and file
// conditions (both forms of a date range), names are lower-cased the same way in SQL and in
// memory, and the free-text test keeps the index's word rules.
#include "src/vemo/local_mail/search_query.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"

namespace vemo::local_mail {
namespace {

using nlohmann::json;
using search::SearchQuery;
using testing::insert;
using vemo_sync_core::SqlValue;

// A fixed 32-byte value, so the index key derived from it is the same on each run.
std::vector<std::uint8_t> material() { return std::vector<std::uint8_t>(32, 7); }

// GoogleTest builds a new fixture for each test, so each one starts from its own store of three
// threads, a, b and c. The expected ids in the tests rest on exactly these rows: a change to a
// seeded name, time or flag changes the answers.
class SearchConditions : public ::testing::Test {
 protected:
  SearchConditions() {
    // The process id and the test name keep runs side by side from sharing a directory.
    root_ = std::filesystem::temp_directory_path() /
            ("search_query_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Failures throw because the ASSERT macros return from the enclosing function and can't be
    // used in a constructor.
    auto made = vemo::init(root_);
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::move(*made);
    testing::create_mail_tables(db());
    // C3 89 is a capital É in UTF-8, while the queries spell é as C3 A9, so a match needs case
    // folding beyond ASCII.
    contact("c-emile", "emile@x.org", "\xC3\x89mile Zola");
    contact("c-alice", "alice@x.org", "Alice");
    // Bob has no name, so a search for "bob" can find him only through his address.
    contact("c-bob", "bob@y.org", nullptr);
    thread("a", "2024-03-10T10:00:00.000Z", true, false, {{"from", "c-emile"}, {"to", "c-bob"}});
    thread("b", "2024-03-11T09:00:00.000Z", false, true, {{"from", "c-alice"}, {"cc", "c-emile"}});
    // One millisecond before 2024-03-10 begins: a range from that day must leave c out, and a
    // range up to it must keep c.
    thread("c", "2024-03-09T23:59:59.999Z", false, false, {{"from", "c-alice"}});
    insert(db(), "attachment", {{"attachment_id", "f1"}, {"attachment_filename", "plan.pdf"}});
    insert(db(), "message_attachment", {{"message_attachment_id", "ma1"},
                                        {"message_attachment_message_id", "m-a"},
                                        {"message_attachment_attachment_id", "f1"}});
  }
  ~SearchConditions() override {
    // The state holds the open database, so it goes before its directory is deleted. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  vemo_sync_core::SyncDb& db() { return *state_->db; }

  void contact(const char* id, const char* email, const char* name) {
    insert(db(), "contact",
           {{"contact_id", id},
            {"contact_email", email},
            {"contact_name", name ? SqlValue(name) : SqlValue::null()}});
  }
  // Gives the thread a single message, "m-" plus the thread id, which the attachment link relies
  // on. The done flag is what the "archived" condition is checked against.
  void thread(const std::string& id, const std::string& updated, bool pinned, bool done,
              const std::vector<std::pair<std::string, std::string>>& people) {
    insert(db(), "thread",
           {{"thread_id", id},
            {"thread_updated", updated},
            {"thread_pinned", pinned ? 1 : 0},
            {"thread_done", done ? 1 : 0}});
    insert(db(), "message",
           {{"message_id", "m-" + id}, {"message_thread_id", id}, {"message_status", "accepted"}});
    // Numbers the participants within a thread so that their row ids differ, as in p-a0 and p-a1.
    int n = 0;
    for (const auto& [role, entity] : people) {
      insert(db(), "message_participant",
             {{"message_participant_id", "p-" + id + std::to_string(n++)},
              {"message_participant_message_id", "m-" + id},
              {"message_participant_entity_id", entity},
              {"message_participant_entity_type", "contact"},
              {"message_participant_role", role}});
    }
  }

  // The ids SQL picks, and the ids of those whose documents pass the test in memory.
  std::pair<std::vector<std::string>, std::vector<std::string>> run(const json& j) {
    const SearchQuery q = j.get<SearchQuery>();
    const auto cond = search::candidates(q, key_);
    auto rows = rows::listed_threads(db(), cond, 100, 0);
    if (!rows) throw std::runtime_error(rows.error().to_string());
    auto docs = docs::thread_docs(db(), keys_, *rows);
    if (!docs) throw std::runtime_error(docs.error().to_string());
    std::vector<std::string> picked, kept;
    // Documents are opened only for the rows SQL picked, so the memory test can drop a thread but
    // never add one. A thread SQL wrongly leaves out shows up in the first list.
    for (const auto& d : *docs) {
      picked.push_back(d["id"]);
      if (search::matches(d, q)) kept.push_back(d["id"]);
    }
    return {picked, kept};
  }

  std::filesystem::path root_;
  std::unique_ptr<AppState> state_;
  search_index::tokens::IndexKey key_ = search_index::tokens::IndexKey::derive(material());
  MailKeys keys_;
};

// The start of a date range is inclusive and its end exclusive: 2024-03-10 to 2024-03-11 keeps a,
// but not b, updated at 09:00 on the 11th. With "or", Alice's b and c join the pinned a; without
// it no thread meets both conditions.
TEST_F(SearchConditions, SqlAndDocumentsAgree) {
  using V = std::vector<std::string>;
  struct Case {
    json query;
    V ids;  // newest update first
  } cases[] = {
      {json::object(), {"b", "a", "c"}},
      {{{"from", "\xC3\xA9mile"}}, {"a"}},  // non-ASCII capital in the stored name
      {{{"from", "  ALICE "}}, {"b", "c"}},
      {{{"from", "x.org"}}, {"b", "a", "c"}},
      {{{"to", "\xC3\xA9MILE"}}, {"b"}},  // a cc recipient
      {{{"to", "bob"}}, {"a"}},
      {{{"to", "alice"}}, V{}},
      {{{"date", {{"from", "2024-03-10"}}}}, {"b", "a"}},
      {{{"date", {{"to", "2024-03-10"}}}}, {"c"}},
      {{{"date", json::array({"2024-03-10", "2024-03-11"})}}, {"a"}},
      {{{"date", json::array({nullptr, "2024-03-11"})}}, {"a", "c"}},
      {{{"date", json::object()}}, {"b", "a", "c"}},
      {{{"pinned", true}}, {"a"}},
      {{{"pinned", false}}, {"b", "c"}},
      {{{"archived", true}}, {"b"}},
      {{{"files", true}}, {"a"}},
      {{{"files", false}}, {"b", "c"}},
      {{{"from", "alice"}, {"pinned", true}}, V{}},
      {{{"from", "alice"}, {"pinned", true}, {"or", true}}, {"b", "a", "c"}},
      {{{"from", "emile"}, {"archived", false}, {"files", true}}, {"a"}},
  };
  // Both lists are compared whole, order included, and the query is printed to tell the cases
  // apart.
  for (const auto& c : cases) {
    auto [picked, kept] = run(c.query);
    EXPECT_EQ(picked, c.ids) << "sql " << c.query.dump();
    EXPECT_EQ(kept, c.ids) << "memory " << c.query.dump();
  }
}

TEST_F(SearchConditions, TagNamesWithoutATagMatchNothingUnlessOred) {
  SearchQuery q = json{{"tag", {"nope"}}}.get<SearchQuery>();
  // Set by hand to stand for a tag name that has no id. If such a condition were skipped instead
  // of failing, the first search would list all three threads.
  q.tag_ids = {{}};
  auto rows = rows::listed_threads(db(), search::candidates(q, key_), 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Under "or" the tag condition adds nothing, but must not block the others: the pinned thread a
  // is the one row left.
  q.any = true;
  q.pinned = true;
  rows = rows::listed_threads(db(), search::candidates(q, key_), 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// Needs no store, as the document is written by hand. A longer term matches the start of a word,
// so "inform" finds "information" while "informal" does not. Several words must all be found, here
// one in the subjects and one in the text. A lone letter finds nothing, a lone digit does, and a
// term with no words in it, such as "...", excludes nothing.
TEST(SearchDocumentTest, WordsFollowTheIndexRules) {
  const json doc = {{"subject", "Plans"},
                    {"messages",
                     {{{"subject", "Re: plans"},
                       {"text", "The information is in. Go at 9"},
                       {"isHtml", false}}}}};
  struct Case {
    const char* term;
    bool match;
  } cases[] = {
      {"inform", true},       {"information", true}, {"informal", false}, {"INFORMATION!", true},
      {"plans information", true}, {"plans informal", false}, {"go", true},  {"g", false},
      {"in", true},           {"i", false},          {"9", true},         {"...", true},
      {"th", false},  // two letters need the whole word, as the index finds them
  };
  for (const auto& c : cases) {
    SearchQuery q;
    q.term = c.term;
    EXPECT_EQ(search::matches(doc, q), c.match) << c.term;
  }
}

// A null "from" reads as absent and an unknown key is ignored, but a value of the wrong type must
// throw.
TEST(SearchQueryJson, TypesAreChecked) {
  const json good = {{"term", "x"},           {"from", nullptr},   {"date", {{"from", "2024"}}},
                     {"pinned", false},       {"tag", {"a", "b"}}, {"or", true},
                     {"unknown", {1, 2, 3}}};
  const SearchQuery q = good.get<SearchQuery>();
  EXPECT_EQ(q.term, "x");
  EXPECT_FALSE(q.from);
  ASSERT_TRUE(q.date);
  EXPECT_EQ(q.date->from, "2024");
  EXPECT_FALSE(q.date->to);
  // An empty optional does not equal false, so this also proves that an explicit false is kept
  // apart from a missing flag.
  EXPECT_EQ(q.pinned, false);
  EXPECT_EQ(q.tag, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.any);
  // Null is refused for "tag" and "or", unlike for "from". A date array with one entry fails too,
  // as does a list or range holding a number, or a query that is not an object.
  for (const json& bad : {json{{"tag", nullptr}}, json{{"or", nullptr}}, json{{"term", 3}},
                          json{{"pinned", "yes"}}, json{{"date", {"2024"}}},
                          json{{"date", {{"from", 1}}}}, json{{"tag", {1}}}, json::array()}) {
    EXPECT_ANY_THROW((void)bad.get<SearchQuery>()) << bad.dump();
  }
}

}  // namespace
}  // namespace vemo::local_mail
