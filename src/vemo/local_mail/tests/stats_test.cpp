// The statistics read against the literal definitions of its numbers: a live message is one
// that is not deleted and whose thread exists and is not deleted, tested per message with
// EXISTS. The store reads most numbers from counts that triggers keep and the sending span
// from an index's ends, so a store full of awkward rows checks that they still count the
// same messages: deleted and missing threads, thread ids that
// are integers or look like numbers, NULL and non-text statuses and sending times,
// attachments shared between messages or linked from dead ones. The view counts, read in
// one pass for all three views, must equal each view's own count. The tag listing's
// counts, kept beside them, must equal its plain COUNT(DISTINCT thread) per tag.
#include "src/vemo/local_mail/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "tests/support/forwarding_sync_db.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo::local_mail {
namespace {

using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

constexpr const char* kLive =
    "m.message_deleted IS NULL AND EXISTS (SELECT 1 FROM thread lt WHERE lt.thread_id = "
    "m.message_thread_id AND lt.thread_deleted IS NULL)";

// The listed threads per tag as the tag listing's plain statement counts them: links not
// removed, to a live thread with a non-deleted message in a listed status, each thread once;
// text tag ids only, as the listing reads no other.
json literal_tag_counts(vemo_sync_core::SyncDb& db) {
  auto r = db.query_all_values(
      "SELECT tt.thread_tag_tag_id, COUNT(DISTINCT tt.thread_tag_thread_id) FROM thread_tag tt "
      "JOIN thread t ON t.thread_id = tt.thread_tag_thread_id WHERE tt.thread_tag_removed = 0 "
      "AND t.thread_deleted IS NULL AND EXISTS (SELECT 1 FROM message m WHERE "
      "m.message_thread_id = t.thread_id AND m.message_deleted IS NULL AND m.message_status IN "
      "('accepted', 'sent', 'draft', 'error')) GROUP BY tt.thread_tag_tag_id",
      {});
  if (!r) throw std::runtime_error(r.error().to_string());
  json out = json::object();
  for (const auto& row : *r) {
    if (row[0].as_text() != nullptr) out[*row[0].as_text()] = *row[1].as_integer();
  }
  return out;
}

json kept_tag_counts(vemo_sync_core::SyncDb& db) {
  auto r = stats::tag_counts(db);
  if (!r) throw std::runtime_error(r.error().to_string());
  if (!*r) throw std::runtime_error("no kept tag counts");
  json out = json::object();
  for (const auto& [id, n] : **r) out[id] = n;
  return out;
}

// The numbers as the plain statements give them, one statement per number.
json literal_counts(vemo_sync_core::SyncDb& db) {
  auto all = [&](const std::string& sql) {
    auto r = db.query_all_values(sql, {});
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  };
  auto text_or_null = [](const SqlValue& v) {
    return v.as_text() != nullptr ? json(*v.as_text()) : json(nullptr);
  };
  json out = json::object();
  json statuses = json::object();
  std::int64_t messages = 0;
  for (const auto& row :
       all(std::string("SELECT m.message_status, COUNT(*) FROM message m WHERE ") + kLive +
           " GROUP BY m.message_status")) {
    const std::int64_t n = *row[1].as_integer();
    statuses[row[0].as_text() != nullptr ? *row[0].as_text() : std::string()] = n;
    messages += n;
  }
  out["statuses"] = statuses;
  out["messages"] = messages;
  const auto span =
      all(std::string("SELECT MIN(m.message_sent), MAX(m.message_sent) FROM message m "
                      "WHERE ") +
          kLive);
  out["oldest"] = text_or_null(span[0][0]);
  out["newest"] = text_or_null(span[0][1]);
  out["attachments"] = *all(std::string("SELECT COUNT(DISTINCT a.attachment_id) FROM message m "
                                        "CROSS JOIN message_attachment ma ON "
                                        "ma.message_attachment_message_id = m.message_id JOIN "
                                        "attachment a ON a.attachment_id = "
                                        "ma.message_attachment_attachment_id WHERE ") +
                            kLive)[0][0]
                            .as_integer();
  out["reviewSenders"] =
      *all(std::string("SELECT COUNT(DISTINCT mp.message_participant_entity_id) FROM message m "
                       "JOIN message_participant mp ON mp.message_participant_message_id = "
                       "m.message_id WHERE m.message_status = 'review' AND "
                       "mp.message_participant_role = 'from' AND ") +
           kLive)[0][0]
           .as_integer();
  out["threads"] =
      *all("SELECT COUNT(*) FROM thread WHERE thread_deleted IS NULL")[0][0].as_integer();
  json views = json::object();
  for (auto [key, view] :
       {std::pair{"inbox", rows::View::Inbox}, std::pair{"pinned", rows::View::Pinned},
        std::pair{"archive", rows::View::Archive}}) {
    auto n = rows::thread_count(db, view, archive_cutoff());
    if (!n) throw std::runtime_error(n.error().to_string());
    views[key] = *n;
  }
  out["views"] = views;
  out["tags"] = literal_tag_counts(db);
  return out;
}

json snapshot_counts(vemo_sync_core::SyncDb& db) {
  auto r = stats::snapshot(db, archive_cutoff());
  if (!r) throw std::runtime_error(r.error().to_string());
  json got = r->first;
  json out = json::object();
  for (const char* key : {"threads", "statuses", "messages", "oldest", "newest", "attachments",
                          "reviewSenders", "views"}) {
    out[key] = got[key];
  }
  out["tags"] = kept_tag_counts(db);
  return out;
}

// A row id: the prefix and a number.
std::string named(const char* prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// A small deterministic generator, so a failing store can be rebuilt from its seed.
struct Rand {
  std::uint64_t x;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Values a synced column can hold after the hub wrote it: the columns have no type, so any
// of these can arrive.
SqlValue pick(Rand& r, const std::vector<SqlValue>& choices) {
  return choices[r.below(choices.size())];
}

// Tag ids and removed flags of links: only a text id is counted, and only a flag equal to
// the integer 0 (0.0 is; the text '0' and NULL are not).
const std::vector<SqlValue>& tag_ids() {
  static const std::vector<SqlValue> ids = {SqlValue("g0"),
                                            SqlValue("g1"),
                                            SqlValue("g2"),
                                            SqlValue("7"),
                                            SqlValue(std::int64_t{7}),
                                            SqlValue::null(),
                                            SqlValue(vemo_sync_core::Blob{'g', '0'})};
  return ids;
}
const std::vector<SqlValue>& removed_flags() {
  static const std::vector<SqlValue> flags = {SqlValue(std::int64_t{0}),
                                              SqlValue(std::int64_t{0}),
                                              SqlValue(std::int64_t{1}),
                                              SqlValue(0.0),
                                              SqlValue("0"),
                                              SqlValue::null()};
  return flags;
}

void seed(vemo_sync_core::SyncDb& db, std::uint64_t seed_value) {
  Rand r{seed_value};
  const std::vector<SqlValue> thread_ids = {
      SqlValue("t0"), SqlValue("t1"), SqlValue("t2"), SqlValue("t3"), SqlValue("5"),
      SqlValue("t4"), SqlValue("t5"), SqlValue("t6"), SqlValue("t7"), SqlValue("t-missing")};
  const std::vector<SqlValue> flags = {SqlValue::null(), SqlValue(0), SqlValue(1), SqlValue("1"),
                                       SqlValue(2)};
  const std::vector<SqlValue> updated = {SqlValue("2000-01-01T00:00:00.000Z"),
                                         SqlValue("2999-01-01T00:00:00.000Z"), SqlValue::null(),
                                         SqlValue(std::int64_t{3})};
  for (const char* id : {"t0", "t1", "t2", "t3", "5", "t4", "t5", "t6", "t7"}) {
    insert(db, "thread",
           {{"thread_id", id},
            {"thread_done", pick(r, flags)},
            {"thread_pinned", pick(r, flags)},
            {"thread_updated", pick(r, updated)},
            {"thread_deleted", pick(r, {SqlValue::null(), SqlValue::null(), SqlValue("x"),
                                        SqlValue(std::int64_t{0})})}});
  }
  const std::vector<SqlValue> statuses = {
      SqlValue("accepted"), SqlValue("review"), SqlValue("sent"), SqlValue(""),
      SqlValue("draft"),    SqlValue("error"),  SqlValue::null(), SqlValue(std::int64_t{7})};
  const std::vector<SqlValue> sent = {SqlValue("2024-01-01T00:00:00.000Z"),
                                      SqlValue("2024-06-01T00:00:00.000Z"),
                                      SqlValue("1999-12-31T00:00:00.000Z"),
                                      SqlValue("2031-01-01T00:00:00.000Z"),
                                      SqlValue::null(),
                                      SqlValue(std::int64_t{5}),
                                      SqlValue(2.5)};
  for (int i = 0; i < 60; ++i) {
    const std::string id = named("m", i);
    // An integer thread id never meets the text id "5": the store compares them as they are.
    SqlValue thread = r.below(10) == 0   ? SqlValue(std::int64_t{5})
                      : r.below(12) == 0 ? SqlValue::null()
                                         : pick(r, thread_ids);
    insert(db, "message",
           {{"message_id", id},
            {"message_thread_id", thread},
            {"message_status", pick(r, statuses)},
            {"message_sent", pick(r, sent)},
            {"message_deleted", r.below(5) == 0 ? SqlValue("gone") : SqlValue::null()}});
    if (r.below(2) == 0) {
      insert(db, "message_attachment",
             {{"message_attachment_id", named("l", i)},
              {"message_attachment_message_id", id},
              {"message_attachment_attachment_id", named("a", r.below(8))}});
    }
    insert(db, "message_participant",
           {{"message_participant_id", named("p", i)},
            {"message_participant_message_id", id},
            {"message_participant_entity_id", named("c", r.below(6))},
            {"message_participant_role", r.below(4) == 0 ? "to" : "from"}});
  }
  // a7 is linked but does not exist; the rest do.
  for (int a = 0; a < 7; ++a) insert(db, "attachment", {{"attachment_id", named("a", a)}});
  // Tag links, several to the same thread and tag, to threads of every kind above, with
  // removed flags and tag ids of every type the hub may send.
  const std::vector<SqlValue> link_threads = {SqlValue("t0"),
                                              SqlValue("t1"),
                                              SqlValue("t2"),
                                              SqlValue("t3"),
                                              SqlValue("5"),
                                              SqlValue("t4"),
                                              SqlValue("t5"),
                                              SqlValue("t-missing"),
                                              SqlValue(std::int64_t{5}),
                                              SqlValue(vemo_sync_core::Blob{'t', '1'})};
  for (int i = 0; i < 30; ++i) {
    insert(db, "thread_tag",
           {{"thread_tag_id", named("tt", i)},
            {"thread_tag_thread_id", pick(r, link_threads)},
            {"thread_tag_tag_id", pick(r, tag_ids())},
            {"thread_tag_removed", pick(r, removed_flags())}});
  }
  for (const char* id : {"g0", "g1", "g2", "7"}) insert(db, "tag", {{"tag_id", id}});
}

TEST(StatsCounts, AgreeWithTheLiteralDefinitionsOverVariedStores) {
  for (std::uint64_t s = 1; s <= 40; ++s) {
    tarnwick_test_support::TempSyncDb store("stats-test");
    testing::create_mail_tables(store.db());
    seed(store.db(), s * 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(snapshot_counts(store.db()), literal_counts(store.db())) << "seed " << s;
  }
}

// Every row of every count table, in key order.
std::vector<std::vector<vemo_sync_core::Row>> count_tables(vemo_sync_core::SyncDb& db) {
  std::vector<std::vector<vemo_sync_core::Row>> out;
  for (const char* table :
       {"mail_stats_status", "mail_stats_attachment", "mail_stats_sender", "mail_stats_thread",
        "mail_stats_flag", "mail_stats_view", "mail_stats_tag_pair", "mail_stats_tag"}) {
    auto rows = db.query_all_values(std::string("SELECT * FROM ") + table, {});
    if (!rows) throw std::runtime_error(rows.error().to_string());
    out.push_back(std::move(*rows));
  }
  return out;
}

// A store that hands out readers of its own choosing, in and out of its transactions.
class ChosenReaders final : public tarnwick_test_support::ForwardingSyncDb {
 public:
  // Called with the store it would open from.
  using Open = std::function<std::unique_ptr<SyncDb>(SyncDb&)>;
  ChosenReaders(SyncDb& inner, Open open) : ForwardingSyncDb(inner), open_(std::move(open)) {}

  vemo_sync_core::Result<void> with_transaction(vemo_sync_core::TransactionAction action) override {
    return inner().with_transaction([&](SyncDb& tx) {
      ChosenReaders inside(tx, open_);
      return action(inside);
    });
  }
  std::unique_ptr<SyncDb> open_reader() override { return open_(inner()); }

 private:
  Open open_;
};

// The first read makes the counts side by side on readers of the store's file when it has
// one, and on the store alone when it has none: the same rows either way, also once a
// reader fails after others have brought their rows in (those are taken out again).
TEST(StatsCounts, MadeBesideTheStoreAsOnItsOwn) {
  for (std::uint64_t s = 1; s <= 12; ++s) {
    const std::uint64_t seed_value = s * 0x9e3779b97f4a7c15ull;
    auto alone = vemo_sync_sqlite::open_sync_db(":memory:");
    ASSERT_TRUE(alone);
    ASSERT_EQ((*alone)->open_reader(), nullptr);
    testing::create_mail_tables(**alone);
    seed(**alone, seed_value);
    ASSERT_TRUE(stats::ensure_counts(**alone));
    const auto expected = count_tables(**alone);

    tarnwick_test_support::TempSyncDb beside("stats-test");
    testing::create_mail_tables(beside.db());
    seed(beside.db(), seed_value);
    ASSERT_NE(beside.db().open_reader(), nullptr);
    ASSERT_TRUE(stats::ensure_counts(beside.db()));
    EXPECT_EQ(count_tables(beside.db()), expected) << "seed " << s;

    // Readers after the second see a store without the mail tables, so they fail once the
    // status counts (the first rows inserted) are in.
    tarnwick_test_support::TempSyncDb empty("stats-empty");
    ASSERT_TRUE(stats::drop_counts(beside.db()));
    std::atomic<int> opened = 0;
    ChosenReaders failing(beside.db(), [&](vemo_sync_core::SyncDb& store) {
      return opened++ < 2 ? store.open_reader() : empty.db().open_reader();
    });
    ASSERT_TRUE(stats::ensure_counts(failing));
    EXPECT_EQ(opened.load(), 6);
    EXPECT_EQ(count_tables(beside.db()), expected) << "seed " << s << ", a reader failed";
  }
}

// The counts are kept by triggers once the first read has made them, so every kind of
// write after that must leave the snapshot equal to the plain statements: statuses
// changed, messages deleted and undeleted, moved between threads (also to a number or
// NULL thread id), renamed, removed and added; threads deleted, undeleted, removed,
// added for orphaned messages, renamed and refiled; links and participants added,
// removed and pointed elsewhere; attachments removed and added; several rows at once;
// and rows rewritten with the values they already hold, as a pulled page does.
TEST(StatsCounts, FollowEveryKindOfWrite) {
  const std::vector<SqlValue> statuses = {
      SqlValue("accepted"), SqlValue("review"), SqlValue("sent"),         SqlValue(""),
      SqlValue("draft"),    SqlValue::null(),   SqlValue(std::int64_t{7})};
  const std::vector<SqlValue> threads = {SqlValue("t0"),
                                         SqlValue("t1"),
                                         SqlValue("t2"),
                                         SqlValue("5"),
                                         SqlValue("t-missing"),
                                         SqlValue("t9"),
                                         SqlValue(std::int64_t{5}),
                                         SqlValue::null()};
  const std::vector<SqlValue> deleted = {SqlValue::null(), SqlValue("x")};
  const std::vector<SqlValue> flags = {SqlValue::null(), SqlValue(0), SqlValue(1)};
  const std::vector<SqlValue> updated = {SqlValue("2000-01-01T00:00:00.000Z"),
                                         SqlValue("2999-01-01T00:00:00.000Z"), SqlValue::null()};
  const std::vector<SqlValue> entities = {SqlValue("c0"), SqlValue("c1"), SqlValue("c7"),
                                          SqlValue::null(), SqlValue(std::int64_t{3})};
  const std::vector<SqlValue> attachments = {SqlValue("a0"), SqlValue("a1"), SqlValue("a7"),
                                             SqlValue(std::int64_t{3})};
  const std::vector<SqlValue> roles = {SqlValue("from"), SqlValue("to")};
  struct Write {
    const char* sql;
    std::vector<const std::vector<SqlValue>*> args;  // or one of the two markers below
  };
  const std::vector<SqlValue> message_marker, fresh_marker;
  const std::vector<SqlValue>* kMessage = &message_marker;  // an id among the messages
  const std::vector<SqlValue>* kFresh = &fresh_marker;      // a new row id
  const std::vector<Write> writes = {
      {"UPDATE message SET message_status = ? WHERE message_id = ?", {&statuses, kMessage}},
      {"UPDATE message SET message_deleted = ? WHERE message_id = ?", {&deleted, kMessage}},
      {"UPDATE message SET message_thread_id = ? WHERE message_id = ?", {&threads, kMessage}},
      {"DELETE FROM message WHERE message_id = ?", {kMessage}},
      {"INSERT OR IGNORE INTO message (message_id, message_thread_id, message_status, "
       "message_sent) VALUES (?, ?, ?, '2030-01-01')",
       {kMessage, &threads, &statuses}},
      {"UPDATE OR IGNORE message SET message_id = ? WHERE message_id = ?", {kMessage, kMessage}},
      {"UPDATE message SET message_thread_id = message_thread_id, message_status = "
       "message_status, message_deleted = message_deleted, message_id = message_id WHERE "
       "message_id = ?",
       {kMessage}},
      {"UPDATE message SET message_status = ? WHERE message_thread_id = ?", {&statuses, &threads}},
      {"UPDATE thread SET thread_deleted = ? WHERE thread_id = ?", {&deleted, &threads}},
      {"DELETE FROM thread WHERE thread_id = ?", {&threads}},
      {"INSERT OR IGNORE INTO thread (thread_id, thread_deleted, thread_updated) VALUES (?, ?, ?)",
       {&threads, &deleted, &updated}},
      {"UPDATE OR IGNORE thread SET thread_id = ? WHERE thread_id = ?", {&threads, &threads}},
      {"UPDATE thread SET thread_done = ?, thread_pinned = ?, thread_updated = ? WHERE "
       "thread_id = ?",
       {&flags, &flags, &updated, &threads}},
      {"INSERT INTO message_attachment (message_attachment_id, message_attachment_message_id, "
       "message_attachment_attachment_id) VALUES (?, ?, ?)",
       {kFresh, kMessage, &attachments}},
      {"UPDATE message_attachment SET message_attachment_message_id = ? WHERE "
       "message_attachment_message_id = ?",
       {kMessage, kMessage}},
      {"UPDATE message_attachment SET message_attachment_attachment_id = ? WHERE "
       "message_attachment_message_id = ?",
       {&attachments, kMessage}},
      {"DELETE FROM message_attachment WHERE message_attachment_message_id = ?", {kMessage}},
      {"DELETE FROM attachment WHERE attachment_id = ?", {&attachments}},
      {"INSERT OR IGNORE INTO attachment (attachment_id) VALUES (?)", {&attachments}},
      {"INSERT INTO message_participant (message_participant_id, message_participant_message_id, "
       "message_participant_entity_id, message_participant_role) VALUES (?, ?, ?, ?)",
       {kFresh, kMessage, &entities, &roles}},
      {"UPDATE message_participant SET message_participant_role = ? WHERE "
       "message_participant_message_id = ?",
       {&roles, kMessage}},
      {"UPDATE message_participant SET message_participant_entity_id = ? WHERE "
       "message_participant_message_id = ?",
       {&entities, kMessage}},
      {"UPDATE message_participant SET message_participant_message_id = ? WHERE "
       "message_participant_message_id = ?",
       {kMessage, kMessage}},
      {"DELETE FROM message_participant WHERE message_participant_message_id = ?", {kMessage}},
      {"INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, thread_tag_tag_id, "
       "thread_tag_removed) VALUES (?, ?, ?, ?)",
       {kFresh, &threads, &tag_ids(), &removed_flags()}},
      {"UPDATE thread_tag SET thread_tag_removed = ? WHERE thread_tag_thread_id = ?",
       {&removed_flags(), &threads}},
      {"UPDATE thread_tag SET thread_tag_thread_id = ? WHERE thread_tag_tag_id = ?",
       {&threads, &tag_ids()}},
      {"UPDATE thread_tag SET thread_tag_tag_id = ? WHERE thread_tag_thread_id = ?",
       {&tag_ids(), &threads}},
      {"DELETE FROM thread_tag WHERE thread_tag_tag_id = ?", {&tag_ids()}},
      {"UPDATE thread_tag SET thread_tag_thread_id = thread_tag_thread_id, thread_tag_tag_id = "
       "thread_tag_tag_id, thread_tag_removed = thread_tag_removed WHERE thread_tag_thread_id = ?",
       {&threads}},
  };
  for (std::uint64_t s = 1; s <= 12; ++s) {
    tarnwick_test_support::TempSyncDb store("stats-test");
    auto& db = store.db();
    testing::create_mail_tables(db);
    if (s % 2 == 0) {
      // With the bookkeeping in place, deleting a thread also deletes its tag links.
      ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db, "device-1", synced_table_configs()));
      testing::create_mail_tables(db);
    }
    seed(db, s * 0x9e3779b97f4a7c15ull);
    ASSERT_EQ(snapshot_counts(db), literal_counts(db)) << "seed " << s;
    Rand r{s};
    std::size_t fresh = 0;
    for (int step = 0; step < 40; ++step) {
      const Write& w = writes[r.below(writes.size())];
      vemo_sync_core::Params params;
      for (const auto* choices : w.args) {
        if (choices == kMessage) {
          params.push_back(SqlValue(named("m", r.below(64))));
        } else if (choices == kFresh) {
          params.push_back(SqlValue(named("new", fresh++)));
        } else {
          params.push_back(pick(r, *choices));
        }
      }
      auto done = db.run(w.sql, params);
      ASSERT_TRUE(done) << w.sql << ": " << done.error().to_string();
      ASSERT_EQ(snapshot_counts(db), literal_counts(db))
          << "seed " << s << " step " << step << ": " << w.sql;
    }
    // Emptied as the owner reset empties the tables.
    for (const char* table :
         {"thread", "message", "message_participant", "message_attachment", "thread_tag"}) {
      ASSERT_TRUE(db.execute(std::string("DELETE FROM ") + table));
    }
    ASSERT_EQ(snapshot_counts(db), literal_counts(db)) << "seed " << s << " emptied";
  }
}

// Pages pulled from the hub go through the sync engine's own writes (an update of every
// column, an insert when the row is new, a delete for a deletion record, with the
// dependents of a deleted row reset), and the counts must follow those too.
TEST(StatsCounts, FollowPulledPages) {
  tarnwick_test_support::TempSyncDb store("stats-test");
  auto& db = store.db();
  testing::create_mail_tables(db);
  seed(db, 3);
  ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db, "device-1", synced_table_configs()));
  ASSERT_EQ(snapshot_counts(db), literal_counts(db));
  std::vector<std::string> tables;
  for (const auto& t : SYNCED_TABLES) tables.emplace_back(t.name);
  std::int64_t version = 1;
  // A page of one table: the named columns, then each row's values; a row whose last value
  // is not null is a deletion record.
  auto pull = [&](const char* table, const char* key, std::vector<std::string> columns,
                  std::vector<std::vector<json>> rows) {
    vemo_sync_core::ChangesPayload page;
    page.table = table;
    columns.push_back("deleted_at");
    for (const auto& c : columns) page.keys.push_back(c);
    for (const char* k : {"_lww_ts", "sync_version"}) page.keys.push_back(k);
    for (auto& row : rows) {
      row.push_back(1700000000 + version);
      row.push_back(version);
      page.recs.push_back(std::move(row));
    }
    page.version = version++;
    page.complete = true;
    auto applied = vemo_sync_core::pull::apply_pull_changes_with_tables(db, page, key, tables);
    ASSERT_TRUE(applied) << table << ": " << applied.error().to_string();
    EXPECT_EQ(snapshot_counts(db), literal_counts(db)) << table << " page " << page.version;
  };
  const json none = nullptr;
  pull("message", "message_id",
       {"message_id", "message_thread_id", "message_status", "message_deleted"},
       {{"m0", "t1", "review", none, none},
        {"m1", "t1", "accepted", "gone", none},
        {"m2", "t2", "sent", none, none},
        {"m70", "t2", "accepted", none, none},
        {"m71", "t-missing", "review", none, none},
        {"m3", none, none, none, "2024-01-01T00:00:00.000Z"}});
  pull("thread", "thread_id", {"thread_id", "thread_deleted", "thread_updated"},
       {{"t-missing", none, "2999-01-01T00:00:00.000Z", none},
        {"t1", none, none, "2024-01-01T00:00:00.000Z"},
        {"t2", "2024-01-01T00:00:00.000Z", none, none}});
  pull("message_attachment", "message_attachment_id",
       {"message_attachment_id", "message_attachment_message_id",
        "message_attachment_attachment_id"},
       {{"l100", "m71", "a1", none}, {"l101", "m5", "a2", none}});
  pull("message_participant", "message_participant_id",
       {"message_participant_id", "message_participant_message_id", "message_participant_entity_id",
        "message_participant_role"},
       {{"p100", "m71", "c9", "from", none}, {"p5", "m5", "c8", "from", none}});
  pull("thread_tag", "thread_tag_id",
       {"thread_tag_id", "thread_tag_thread_id", "thread_tag_tag_id", "thread_tag_removed"},
       {{"tt0", "t1", "g0", 0, none},
        {"tt1", "t2", "g0", 1, none},
        {"tt100", "t2", "g1", 0, none},
        {"tt101", "t-missing", "g1", 0, none},
        {"tt2", none, none, none, "2024-01-01T00:00:00.000Z"}});
  pull("thread", "thread_id", {"thread_id", "thread_deleted", "thread_updated"},
       {{"t2", none, "2999-01-01T00:00:00.000Z", none},
        {"t-missing", none, none, "2024-01-01T00:00:00.000Z"}});
  pull("thread_tag", "thread_tag_id",
       {"thread_tag_id", "thread_tag_thread_id", "thread_tag_tag_id", "thread_tag_removed"},
       {{"tt100", "t1", "g1", 0, none}, {"tt0", "t1", "g0", 1, none}});
}

// A store whose counts were made by another layout, or lost a trigger, has them made again
// from its rows on the next read.
TEST(StatsCounts, RemadeWhenIncomplete) {
  tarnwick_test_support::TempSyncDb store("stats-test");
  auto& db = store.db();
  testing::create_mail_tables(db);
  seed(db, 7);
  ASSERT_EQ(snapshot_counts(db), literal_counts(db));
  for (const char* damage :
       {"DROP TRIGGER mail_stats_message_update_new", "UPDATE mail_stats_layout SET layout = 0"}) {
    ASSERT_TRUE(db.execute(damage));
    ASSERT_TRUE(db.execute("UPDATE mail_stats_status SET n = n + 100"));
    ASSERT_TRUE(db.execute("UPDATE message SET message_status = 'sent'"));
    EXPECT_EQ(snapshot_counts(db), literal_counts(db)) << damage;
  }
  // Dropped inside a transaction that then writes without them, as a wholesale emptying
  // may do.
  ASSERT_TRUE(db.with_transaction([](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
    if (!stats::drop_counts(tx))
      return vemo_sync_core::fail(vemo_sync_core::SyncError::database("drop"));
    return tx.execute("DELETE FROM thread WHERE thread_id = 't1'");
  }));
  EXPECT_EQ(snapshot_counts(db), literal_counts(db)) << "dropped";
}

// The view counts are kept per time of last change against a cutoff that moves with the
// clock: times on the cutoff's day and minute, equal to it, prefixes of it, longer than it,
// with bytes above ASCII, and times that are not texts must all land on the side the
// plain count puts them, whether the counts were made from the rows (filled) or followed
// the writes (kept), and after each thread's time, flags and messages changed.
TEST(StatsCounts, ViewCountsAroundTheCutoff) {
  const std::string cutoff = "2026-06-15T12:30:45.500Z";
  const std::vector<SqlValue> times = {
      SqlValue(cutoff),
      SqlValue("2026-06-15T12:30:45.499Z"),
      SqlValue("2026-06-15T12:30:45.501Z"),
      SqlValue("2026-06-15T12:30:00.000Z"),
      SqlValue("2026-06-15T12:31:00.000Z"),
      SqlValue("2026-06-15T12:29:59.999Z"),
      SqlValue("2026-06-15T00:00:00.000Z"),
      SqlValue("2026-06-15T23:59:59.999Z"),
      SqlValue("2026-06-14T23:59:59.999Z"),
      SqlValue("2026-06-16T00:00:00.000Z"),
      SqlValue("2026-06-15T12:30:45.500Z "),
      SqlValue("2026-06-15T12:30"),
      SqlValue("2026-06-15T12:3"),
      SqlValue("2026-06-15"),
      SqlValue("2026-06-1"),
      SqlValue("2026"),
      SqlValue(""),
      SqlValue("2026-06-15T12:30:45.5\xc3\xa9"),
      SqlValue("2026-06-15T12:30:\xc3\xa9"),
      SqlValue("2026-06-15\xc3\xa9"),
      SqlValue("\xc3\xa9"),
      SqlValue(vemo_sync_core::Blob{'2', '0'}),
      SqlValue(std::int64_t{20260615}),
      SqlValue(2.5),
      SqlValue::null(),
  };
  const std::vector<SqlValue> flags = {SqlValue::null(), SqlValue(0), SqlValue(1), SqlValue("1"),
                                       SqlValue(1.0)};
  auto check = [&](vemo_sync_core::SyncDb& db, const std::string& when) {
    for (auto view : {rows::View::Inbox, rows::View::Pinned, rows::View::Archive}) {
      auto plain = rows::thread_count(db, view, cutoff);
      auto kept = stats::view_count(db, view, cutoff);
      ASSERT_TRUE(plain) << when << ": " << plain.error().to_string();
      ASSERT_TRUE(kept) << when << ": " << kept.error().to_string();
      EXPECT_EQ(*kept, *plain) << when << " view " << static_cast<int>(view);
    }
  };
  for (bool kept_from_start : {false, true}) {
    tarnwick_test_support::TempSyncDb store("stats-test");
    auto& db = store.db();
    testing::create_mail_tables(db);
    if (kept_from_start) check(db, "empty");
    Rand r{kept_from_start ? 11u : 12u};
    for (std::size_t i = 0; i < times.size() * 3; ++i) {
      const std::string id = named("t", i);
      insert(db, "thread",
             {{"thread_id", id},
              {"thread_done", pick(r, flags)},
              {"thread_pinned", pick(r, flags)},
              {"thread_updated", times[i % times.size()]}});
      insert(db, "message",
             {{"message_id", named("m", i)},
              {"message_thread_id", id},
              {"message_status", i % 7 == 3 ? "review" : "accepted"}});
    }
    check(db, kept_from_start ? "kept" : "filled");
    for (int step = 0; step < 200; ++step) {
      const SqlValue id(named("t", r.below(times.size() * 3)));
      switch (r.below(4)) {
        case 0:
          ASSERT_TRUE(db.run("UPDATE thread SET thread_updated = ? WHERE thread_id = ?",
                             {pick(r, times), id}));
          break;
        case 1:
          ASSERT_TRUE(
              db.run("UPDATE thread SET thread_done = ?, thread_pinned = ? WHERE thread_id = ?",
                     {pick(r, flags), pick(r, flags), id}));
          break;
        case 2:
          ASSERT_TRUE(
              db.run("UPDATE message SET message_status = CASE message_status WHEN 'review' THEN "
                     "'accepted' ELSE 'review' END WHERE message_thread_id = ?",
                     {id}));
          break;
        default:
          ASSERT_TRUE(db.run(
              "UPDATE thread SET thread_deleted = CASE WHEN thread_deleted IS NULL THEN 'x' END "
              "WHERE thread_id = ?",
              {id}));
      }
      check(db, "step " + std::to_string(step));
    }
    // Rows of times no thread holds are not kept.
    ASSERT_TRUE(db.execute("DELETE FROM thread"));
    check(db, "emptied");
    auto left = db.query_one_values(
        "SELECT COUNT(*) FROM mail_stats_view WHERE level >= 2 OR open != 0 OR rest != 0", {});
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(*(**left)[0].as_integer(), 0);
  }
}

// While a first sync fills the store the counts wait: the thread counts answer by the
// plain statements without making them, a restart keeps the wait, and resuming makes the
// counts from the rows then present.
TEST(StatsCounts, DeferredUntilResumed) {
  tarnwick_test_support::TempSyncDb store("stats-test");
  auto& db = store.db();
  testing::create_mail_tables(db);
  seed(db, 5);
  ASSERT_TRUE(stats::ensure_counts(db));
  ASSERT_TRUE(stats::defer_counts(db));
  auto present = [&] {
    auto n = db.query_one_values(
        "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'mail_stats%' AND name != "
        "'mail_stats_deferred'",
        {});
    return n && *n ? *(**n)[0].as_integer() : -1;
  };
  EXPECT_EQ(present(), 0);
  const std::string cutoff = archive_cutoff();
  for (int round = 0; round < 2; ++round) {
    insert(db, "thread",
           {{"thread_id", named("late", round)}, {"thread_updated", "2999-01-01T00:00:00.000Z"}});
    insert(db, "message",
           {{"message_id", named("late-m", round)},
            {"message_thread_id", named("late", round)},
            {"message_status", "accepted"}});
    for (auto view : {rows::View::Inbox, rows::View::Pinned, rows::View::Archive}) {
      auto kept = stats::view_count(db, view, cutoff);
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_EQ(*kept, *rows::thread_count(db, view, cutoff));
    }
    // The tag listing counts by its plain statement meanwhile.
    auto kept_tags = stats::tag_counts(db);
    ASSERT_TRUE(kept_tags) << kept_tags.error().to_string();
    EXPECT_FALSE(kept_tags->has_value());
    SharedTagNames names;
    auto listed = tags::tags(db, MailKeys{}, names);
    ASSERT_TRUE(listed) << listed.error().to_string();
    json counts = json::object();
    for (const auto& tag : *listed) {
      if (tag.count > 0) counts[tag.id] = tag.count;
    }
    EXPECT_EQ(counts, literal_tag_counts(db)) << "round " << round;
    EXPECT_EQ(present(), 0) << "round " << round;
    auto waiting = stats::deferred(db);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(*waiting);
  }
  ASSERT_TRUE(stats::resume_counts(db));
  auto waiting = stats::deferred(db);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  EXPECT_GT(present(), 0);
  EXPECT_EQ(snapshot_counts(db), literal_counts(db));
}

// The span is read from per-status extremes: the smallest over all statuses must win even
// when it is not a text (an integer sorts before every text, and then "oldest" is null).
TEST(StatsCounts, SpanTakesTheExtremesAcrossStatuses) {
  tarnwick_test_support::TempSyncDb store("stats-test");
  auto& db = store.db();
  testing::create_mail_tables(db);
  insert(db, "thread", {{"thread_id", "t"}});
  insert(db, "message",
         {{"message_id", "a"},
          {"message_thread_id", "t"},
          {"message_status", "accepted"},
          {"message_sent", "2024-05-01"}});
  insert(db, "message",
         {{"message_id", "b"},
          {"message_thread_id", "t"},
          {"message_status", "sent"},
          {"message_sent", "2023-01-01"}});
  insert(db, "message",
         {{"message_id", "c"},
          {"message_thread_id", "t"},
          {"message_status", "review"},
          {"message_sent", "2025-01-01"}});
  json got = snapshot_counts(db);
  EXPECT_EQ(got["oldest"], "2023-01-01");
  EXPECT_EQ(got["newest"], "2025-01-01");
  insert(db, "message",
         {{"message_id", "d"},
          {"message_thread_id", "t"},
          {"message_status", "draft"},
          {"message_sent", std::int64_t{3}}});
  got = snapshot_counts(db);
  EXPECT_EQ(got["oldest"], nullptr);
  EXPECT_EQ(got["newest"], "2025-01-01");
}

}  // namespace
}  // namespace vemo::local_mail
