// Thread views, thread documents and thread tags over a real seeded store: fields sealed
// by the sealed-field format for a loaded and an unloaded mail key version, plain values,
// per-row keys, soft deletion, held mail and the chunked reads.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "src/lib/runtime.hpp"
#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/tags.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/local_mail/view_commands.hpp"
#include "tests/support/forwarding_sync_db.hpp"
#include "tests/support/temp_sync_db.hpp"

namespace vemo::local_mail {
namespace {

using nlohmann::json;
using testing::insert;
using testing::MailKeyring;
using testing::RowSealer;
using vemo_sync_core::SqlValue;
namespace cmd = commands;

const SqlValue kNull = SqlValue::null();

// A prefix and a number or text joined by appending (g++ 12 warns falsely on
// "literal" + std::string).
std::string id(const char* prefix, const std::string& rest) {
  return std::string(prefix).append(rest);
}
// Numbers are not padded: id("t", 7) gives "t7". A caller that relies on text order pads the
// prefix itself, as Paging does with "t0".
std::string id(const char* prefix, int n) { return id(prefix, std::to_string(n)); }
constexpr const char* kRecent = "2999-01-01T00:00:00.000Z";  // always after the cutoff

// Passes every call to the real store and counts the reads by the table they list from.
class CountingDb final : public tarnwick_test_support::ForwardingSyncDb {
 public:
  explicit CountingDb(SyncDb& inner) : ForwardingSyncDb(inner) {}
  // Keyed by the searched fragment exactly as it is spelled in count(), trailing newline included.
  // Looking up a fragment that was never read gives 0.
  std::map<std::string, int> reads;

  // This override and the next one are the counted ways to read; calls that go through other
  // methods reach the real store uncounted.
  vemo_sync_core::Result<std::optional<vemo_sync_core::Row>> query_one_values(
      std::string_view sql, const vemo_sync_core::Params& p) override {
    count(sql);
    return ForwardingSyncDb::query_one_values(sql, p);
  }
  vemo_sync_core::Result<std::vector<vemo_sync_core::Row>> query_all_values(
      std::string_view sql, const vemo_sync_core::Params& p) override {
    count(sql);
    return ForwardingSyncDb::query_all_values(sql, p);
  }

 private:
  // Matches on the text of the statement, so the counts depend on how the queries are laid out.
  // The newline in "FROM message\n" keeps message_participant and message_attachment from counting
  // as message reads, and needs the query to break its line right after the table name. A
  // statement that holds two of the fragments counts once for each.
  void count(std::string_view sql) {
    for (const char* table : {"FROM message\n", "FROM message_participant", "FROM attachment",
                              "FROM thread_tag", "FROM sqlite_master", "FROM thread t"}) {
      if (sql.find(table) != std::string_view::npos) ++reads[table];
    }
  }
};

// Gives each test its own temporary store with the mail tables in place, plus a key ring that can
// seal for versions 1 and 2. Only version 1 is opened for reading, so sealing with version 2 is
// how a test makes a value this device cannot open.
class LocalMail : public ::testing::Test {
 protected:
  void SetUp() override { testing::create_mail_tables(db()); }
  vemo_sync_core::SyncDb& db() { return store_.db(); }

  // Inserts a thread with just its id and the columns given. It adds no message, and a thread
  // without one is in none of the views.
  void thread(const std::string& id, std::vector<std::pair<std::string, SqlValue>> extra = {}) {
    extra.insert(extra.begin(), {"thread_id", SqlValue(id)});
    insert(db(), "thread", extra);
  }
  // Inserts a message that counts for the views unless told otherwise: its status is "accepted"
  // when the caller names none.
  void message(const std::string& id, const std::string& thread_id,
               std::vector<std::pair<std::string, SqlValue>> extra = {}) {
    bool has_status = false;
    // Looks for the column and not its value, so a status the caller passes is kept as it is and
    // the column is not named twice in the insert.
    for (const auto& [c, v] : extra) has_status |= c == "message_status";
    extra.insert(extra.begin(), {"message_thread_id", SqlValue(thread_id)});
    extra.insert(extra.begin(), {"message_id", SqlValue(id)});
    if (!has_status) extra.push_back({"message_status", SqlValue("accepted")});
    insert(db(), "message", extra);
  }
  // A listable thread: one accepted message, `updated` as given.
  void listed(const std::string& id, SqlValue updated,
              std::vector<std::pair<std::string, SqlValue>> extra = {}) {
    extra.push_back({"thread_updated", std::move(updated)});
    thread(id, std::move(extra));
    // The message id comes from the thread id: listed("old", ...) stores thread "old" and message
    // "old-m".
    message(id + "-m", id);
  }

  // The inbox page as the command makes it: as a job of a runtime's blocking pool, whose
  // idle threads help unwrap its row keys and open its messages. Its documents, written, or
  // its error's text.
  std::vector<std::string> pooled_inbox_page() {
    app_lib::Runtime runtime;
    std::promise<std::vector<std::string>> pooled;
    // The job captures this frame by reference. That holds because the function does not return
    // before get() has the result, which the job sets as its last step.
    boost::asio::post(runtime.blocking_pool(), [&] {
      // threads_work is not passed a runtime, so the job makes this one current on its thread
      // first. The former one is put back as soon as the page is made, whether or not it
      // succeeded.
      app_lib::Runtime* previous = app_lib::Runtime::enter(&runtime);
      auto made = cmd::threads_work(db(), keys_, rows::View::Inbox, std::nullopt, 20);
      app_lib::Runtime::enter(previous);
      std::vector<std::string> docs;
      if (made) {
        for (const auto& d : *made) docs.push_back(d.dump());
      } else {
        // An error becomes a list of one string, so a caller can compare a failing page the same
        // way as a good one.
        docs.push_back(made.error().to_string());
      }
      pooled.set_value(std::move(docs));
    });
    return pooled.get_future().get();
  }

  tarnwick_test_support::TempSyncDb store_{"local-mail"};
  // Must stay declared before keys_, whose initialiser opens version 1 from this ring.
  MailKeyring ring_{{1, 2}};
  MailKeys keys_ = ring_.opened({1});  // version 2 is not loaded on this device
};

// One thread with everything a document carries, compared byte for byte.
TEST_F(LocalMail, ThreadDocumentGolden) {
  // Participants may point at a profile as well as at a contact. This profile serves as the
  // thread's own profile and also as the address behind "to" and "from" below.
  insert(db(), "profile",
         {{"profile_id", "p1"},
          {"profile_email", "me@example.org"},
          {"profile_name", "Me"},
          {"profile_label", "Work"},
          {"profile_access", "full"}});
  insert(db(), "contact",
         {{"contact_id", "c1"}, {"contact_email", "ann@example.org"}, {"contact_name", "Ann"}});
  const RowSealer t1(ring_, 1, "t1");
  // The pinned flag is NULL on purpose: the document has to show false for it, not null.
  thread("t1", {{"thread_subject", t1.seal("thread_subject", "Quarterly plans")},
                {"thread_done", 0},
                {"thread_pinned", kNull},
                {"thread_created", "2025-01-01T08:00:00.000Z"},
                {"thread_updated", kRecent},
                {"thread_profile_id", "p1"}});

  // m1: every field sealed under one row key of a loaded version.
  const RowSealer m1(ring_, 1, "m1");
  // Two of the sealed values are empty strings, and they read differently: an empty quote stays ""
  // in the document, while empty headers become null.
  message(
      "m1", "t1",
      {{"message_message_id", "<m1@example.org>"},
       {"message_subject", m1.seal("message_subject", "Re: plans")},
       {"message_body", m1.seal("message_body", "<p>See you</p>")},
       {"message_text", m1.seal("message_text", "See you")},
       {"message_quote", m1.seal("message_quote", "")},
       {"message_headers", m1.seal("message_headers", "")},
       {"message_sender_auth", m1.seal("message_sender_auth", R"({"spf":"pass","dkim":"pass"})")},
       {"message_is_html", 1},
       {"message_new", 1},
       {"message_sent", "2025-01-02T10:00:00.000Z"},
       {"message_created", "2025-01-02T10:00:00.000Z"},
       {"message_arrived", "2025-01-02T10:00:01.000Z"},
       {"message_updated", "2025-01-02T10:00:02.000Z"}});
  // m2: sealed for version 2, which this device has not loaded; plain JSON sender auth.
  const RowSealer m2(ring_, 2, "m2");
  // Each sealed field falls back in its own way: the subject to "(Unable to decrypt)", body, text
  // and quote to "", headers to null, and the message gains decryptFailed. The sender auth is
  // valid JSON but was stored unsealed, so it reads as null too. With the earlier sent time, this
  // message comes after m1.
  message("m2", "t1",
          {{"message_subject", m2.seal("message_subject", "secret")},
           {"message_body", m2.seal("message_body", "secret")},
           {"message_text", m2.seal("message_text", "secret")},
           {"message_quote", m2.seal("message_quote", "secret")},
           {"message_headers", m2.seal("message_headers", "X: y")},
           {"message_sender_auth", R"({"spf":"pass"})"},
           {"message_status", "sent"},
           {"message_new", 0},
           {"message_sent", "2025-01-01T10:00:00.000Z"}});
  // m3: a plain draft without a sent time (listed last), flags stored as text, a body whose
  // bytes are not UTF-8.
  message("m3", "t1",
          {{"message_subject", "Draft subject"},
           {"message_headers", "X-Plain: 1"},
           {"message_status", "draft"},
           {"message_is_html", "0"},
           {"message_new", "1"},
           {"message_updated", "2025-01-03T00:00:00.000Z"}});
  // Written in SQL to get the raw bytes 48 ff 69 into a text value. The byte ff is not valid
  // UTF-8, so the document must carry U+FFFD in its place, between "H" and "i"; otherwise the JSON
  // could not be written.
  ASSERT_TRUE(db().execute(
      "UPDATE message SET message_body = CAST(x'48ff69' AS TEXT) WHERE message_id = 'm3'"));
  // Soft-deleted, so it must not appear among the thread's messages.
  message("m4", "t1", {{"message_deleted", "2025-01-04T00:00:00.000Z"}});

  const auto part = [&](const char* id, const char* msg, const char* entity, const char* role) {
    insert(db(), "message_participant",
           {{"message_participant_id", id},
            {"message_participant_message_id", msg},
            {"message_participant_entity_id", entity},
            {"message_participant_role", role}});
  };
  part("mp1", "m1", "c1", "from");
  part("mp2", "m1", "p1", "to");
  // No contact or profile has this id. The participant is still listed, with null for email, id
  // and name, and is not dropped.
  part("mp3", "m1", "nobody", "cc");
  part("mp4", "m1", "c1", "files");  // not an address role
  // This role has no list in the document either, so neither this row nor the one before it shows
  // up.
  part("mp5", "m1", "c1", "reply-to");
  part("mp6", "m2", "p1", "from");

  const RowSealer a1(ring_, 1, "a1");
  // An attachment keeps its wrapped row key and key version in columns of their own, next to the
  // sealed filename, whereas the sealed message columns above are written as single values.
  insert(db(), "attachment",
         {{"attachment_id", "a1"},
          {"attachment_filename", a1.field("attachment_filename", "report.pdf")},
          {"attachment_mimeType", "application/pdf"},
          {"attachment_bytes", 1234},
          {"attachment_ack", a1.wrapped()},
          {"attachment_key_version", 1}});
  // A plain filename with no row key is shown as stored. The size is stored as text and still
  // reads as the number 2048.0.
  insert(db(), "attachment",
         {{"attachment_id", "a2"},
          {"attachment_filename", "notes.txt"},
          {"attachment_mimeType", "text/plain"},
          {"attachment_bytes", "2048"},
          {"attachment_ack", kNull}});
  const RowSealer a3(ring_, 2, "a3");
  // The key version is stored as text and is not loaded, so the filename reads as "". The size
  // "lots" is no number and becomes null, and the missing mime type is null as well. The
  // attachment itself stays listed.
  insert(db(), "attachment",
         {{"attachment_id", "a3"},
          {"attachment_filename", a3.field("attachment_filename", "x.bin")},
          {"attachment_bytes", "lots"},
          {"attachment_ack", a3.wrapped()},
          {"attachment_key_version", "2"}});
  const auto link = [&](const char* id, const char* msg, const char* att) {
    insert(db(), "message_attachment",
           {{"message_attachment_id", id},
            {"message_attachment_message_id", msg},
            {"message_attachment_attachment_id", att}});
  };
  link("ma1", "m1", "a1");
  link("ma2", "m1", "a1");  // linked twice: listed twice
  link("ma3", "m1", "a2");
  link("ma4", "m2", "a3");

  for (const char* tag : {"g1", "g2", "g3", "g4"}) insert(db(), "tag", {{"tag_id", tag}});
  // The value "x" is no date, which shows that a non-null mark is enough to delete a tag.
  ASSERT_TRUE(db().execute("UPDATE tag SET tag_deleted = 'x' WHERE tag_id = 'g2'"));
  const auto tt = [&](const char* id, const char* tag, int removed, const char* created) {
    insert(db(), "thread_tag",
           {{"thread_tag_id", id},
            {"thread_tag_thread_id", "t1"},
            {"thread_tag_tag_id", tag},
            {"thread_tag_removed", removed},
            {"thread_tag_created", created}});
  };
  // g4 is linked before g1 with the same created time, so the expected order g1, g4 shows that a
  // tie goes by id and not by insertion. g2, a deleted tag, and g3, a removed link, have the
  // earliest times and would come first if they slipped through.
  tt("tt4", "g4", 0, "2025-01-01");
  tt("tt1", "g1", 0, "2025-01-01");
  tt("tt2", "g2", 0, "2024-01-01");
  tt("tt3", "g3", 1, "2024-01-01");

  auto doc = cmd::thread_work(db(), keys_, "t1");
  ASSERT_TRUE(doc) << doc.error().to_string();
  // Members are sorted by key and sizes are written as doubles, hence 1234.0. The bytes of U+FFFD
  // stand in an ordinary literal because a raw string does not read escapes. The line with the
  // placeholder subject uses the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string expected =
      R"({"created":"2025-01-01T08:00:00.000Z","deleted":null,"done":false,"id":"t1",)"
      R"("messages":[)"
      R"({"arrived":"2025-01-02T10:00:01.000Z","bcc":[],"body":"<p>See you</p>",)"
      R"("cc":[{"email":null,"id":null,"name":null}],"created":"2025-01-02T10:00:00.000Z",)"
      R"("files":[{"bytes":1234.0,"filename":"report.pdf","id":"a1","mimeType":"application/pdf"},)"
      R"({"bytes":1234.0,"filename":"report.pdf","id":"a1","mimeType":"application/pdf"},)"
      R"({"bytes":2048.0,"filename":"notes.txt","id":"a2","mimeType":"text/plain"}],)"
      R"("from":[{"email":"ann@example.org","id":"c1","name":"Ann"}],"headers":null,)"
      R"("id":"m1","isHtml":true,"messageId":"<m1@example.org>","new":true,"quote":"",)"
      R"("senderAuth":{"dkim":"pass","spf":"pass"},"sent":"2025-01-02T10:00:00.000Z",)"
      R"("status":"accepted","subject":"Re: plans","text":"See you",)"
      R"("to":[{"email":"me@example.org","id":"p1","name":"Me"}],)"
      R"("updated":"2025-01-02T10:00:02.000Z"},)"
      R"({"arrived":null,"bcc":[],"body":"","cc":[],"created":null,"decryptFailed":true,)"
      R"("files":[{"bytes":null,"filename":"","id":"a3","mimeType":null}],)"
      R"("from":[{"email":"me@example.org","id":"p1","name":"Me"}],"headers":null,"id":"m2",)"
      R"("isHtml":false,"messageId":null,"new":false,"quote":"","senderAuth":null,)"
      R"x("sent":"2025-01-01T10:00:00.000Z","status":"sent","subject":"(Unable to decrypt)",)x"
      R"("text":"","to":[],"updated":null},)"
      R"({"arrived":null,"bcc":[],"body":"H)"
      "\xEF\xBF\xBD"
      R"(i","cc":[],"created":null,)"
      R"("files":[],"from":[],"headers":"X-Plain: 1","id":"m3","isHtml":false,)"
      R"("messageId":null,"new":true,"quote":null,"senderAuth":null,"sent":null,)"
      R"("status":"draft","subject":"Draft subject","text":null,"to":[],)"
      R"("updated":"2025-01-03T00:00:00.000Z"}],)"
      R"("new":true,"pin":false,"pinned":false,)"
      R"("profile":{"access":"full","email":"me@example.org","id":"p1","label":"Work"},)"
      R"("profile_id":"p1","subject":"Quarterly plans","tags":["g1","g4"],)"
      R"("updated":"2999-01-01T00:00:00.000Z"})";
  EXPECT_EQ(doc->dump(), expected);

  // The same thread through the view listing and the tag lookup.
  auto page = cmd::threads_work(db(), keys_, rows::View::Inbox, std::nullopt, 20);
  ASSERT_TRUE(page) << page.error().to_string();
  // Asserted and not merely expected, because the next line would read outside an empty page.
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].dump(), expected);

  // Made as the command makes it, on the blocking pool, the page is the same to the byte.
  EXPECT_EQ(pooled_inbox_page(), std::vector<std::string>{expected});

  // No mail keys are passed here: tag ids are stored plain, so this lookup has nothing to open.
  auto tags = cmd::thread_tags_work(db(), "t1");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->dump(), R"(["g1","g4"])");

  // With no mail key loaded at all, every sealed value reads as its placeholder.
  auto locked_out = cmd::thread_work(db(), MailKeys{}, "t1");
  // Missing keys must not fail the read, only change the values in it.
  ASSERT_TRUE(locked_out);
  EXPECT_EQ((*locked_out)["subject"], "(Unable to decrypt)");
  EXPECT_EQ((*locked_out)["messages"][0]["decryptFailed"], true);
  EXPECT_EQ((*locked_out)["messages"][0]["files"][0]["filename"], "");
  // Index 2 is m3, which has no sealed field. The member is therefore left out altogether, not set
  // to false.
  EXPECT_EQ((*locked_out)["messages"][2].contains("decryptFailed"), false);
}

// A page whose messages are opened in shares on the pool: the documents, their order and
// their members are those of the page made on one thread.
TEST_F(LocalMail, PageOpenedOnThePoolIsTheSameToTheByte) {
  // One contact serves all 28 messages, in alternating roles.
  insert(db(), "contact",
         {{"contact_id", "c1"}, {"contact_email", "ann@example.org"}, {"contact_name", "Ann"}});
  // The updated times run from 2999-01-01 for t0 to 2999-01-04 for t3, so the page lists the
  // threads in reverse: t3 first.
  for (int t = 0; t < 4; ++t) {
    const std::string tid = id("t", t);
    const RowSealer ts(ring_, 1, tid);
    thread(tid, {{"thread_subject", ts.seal("thread_subject", id("Subject ", t))},
                 {"thread_updated", SqlValue(id("2999-01-0", t + 1))}});
    // Sent dates fall from 2025-02-09 for m0 to 2025-02-03 for m6. Newest first, a message's index
    // in the document is therefore its m, which the checks on indexes 0 and 4 below rely on.
    for (int m = 0; m < 7; ++m) {
      const std::string mid = id(tid.c_str(), id("m", m));
      // Loaded and unloaded versions, one field sealed for another row, plain messages.
      const RowSealer ms(ring_, m % 3 == 2 ? 2 : 1, m == 4 ? "elsewhere" : mid);
      std::vector<std::pair<std::string, SqlValue>> fields = {
          {"message_sent", SqlValue(id("2025-02-0", 9 - m))}, {"message_new", m % 2}};
      if (m != 6) {
        fields.push_back({"message_subject", ms.seal("message_subject", id("Re: ", mid))});
        fields.push_back({"message_body", ms.seal("message_body", std::string(300, 'b'))});
        fields.push_back(
            {"message_sender_auth", ms.seal("message_sender_auth", R"({"spf":"ok"})")});
      } else {
        fields.push_back({"message_subject", SqlValue("plain")});
      }
      message(mid, tid, fields);
      insert(db(), "message_participant",
             {{"message_participant_id", id("p", mid)},
              {"message_participant_message_id", mid},
              {"message_participant_entity_id", "c1"},
              {"message_participant_role", m % 2 ? "from" : "to"}});
      // Messages 0, 3 and 6 get an attachment with a sealed name, so row keys of attachments are
      // unwrapped as well as those of messages.
      if (m % 3 == 0) {
        const std::string aid = id("a", mid);
        const RowSealer as(ring_, 1, aid);
        insert(db(), "attachment",
               {{"attachment_id", aid},
                {"attachment_filename", as.field("attachment_filename", id("f-", mid))},
                {"attachment_bytes", 10},
                {"attachment_ack", as.wrapped()},
                {"attachment_key_version", 1}});
        insert(db(), "message_attachment",
               {{"message_attachment_id", id("l", mid)},
                {"message_attachment_message_id", mid},
                {"message_attachment_attachment_id", aid}});
      }
    }
  }
  // Called directly on the test's thread, without entering a runtime, to get the reference page.
  auto alone = cmd::threads_work(db(), keys_, rows::View::Inbox, std::nullopt, 20);
  ASSERT_TRUE(alone) << alone.error().to_string();
  std::vector<std::string> expected;
  for (const auto& d : *alone) expected.push_back(d.dump());
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ((*alone)[0]["messages"].size(), 7u);
  // Guards the reference itself: if the sorting or the keys were wrong in both ways of making the
  // page, comparing the two would not show it.
  EXPECT_EQ((*alone)[0]["messages"][0]["subject"], "Re: t3m0");
  EXPECT_EQ((*alone)[0]["messages"][4]["decryptFailed"], true);
  // Repeated because the pool may divide and finish the shares differently from one run to the
  // next, and none of that may show in the result.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(pooled_inbox_page(), expected) << round;

  // A store failure of the rows read beside the unwraps fails the page as it does alone.
  ASSERT_TRUE(db().execute("DROP TABLE message_attachment"));
  auto failed = cmd::threads_work(db(), keys_, rows::View::Inbox, std::nullopt, 20);
  // The error's text is read on the next line, so the test has to stop here if the page was made
  // after all.
  ASSERT_FALSE(failed);
  EXPECT_EQ(pooled_inbox_page(), std::vector<std::string>{failed.error().to_string()});
}

TEST_F(LocalMail, SenderAuthAndFlagReaders) {
  // Sealed for row "m", the same id that is passed to sender_auth below, so only the column and
  // the content vary between the cases.
  const RowSealer m(ring_, 1, "m");
  // A value counts only if it opens for this row and this column and then parses as a JSON object.
  // An array, text that is not JSON, a value sealed for message_body and an unsealed object all
  // read as null, without an error.
  struct Case {
    SqlValue stored;
    const char* expected;
  } auth_cases[] = {
      {SqlValue(m.seal("message_sender_auth", R"({"spf":"fail"})")), R"({"spf":"fail"})"},
      {SqlValue(m.seal("message_sender_auth", R"(["spf"])")), "null"},
      {SqlValue(m.seal("message_sender_auth", "not json")), "null"},
      {SqlValue(m.seal("message_body", R"({"spf":"fail"})")), "null"},  // sealed for another column
      {SqlValue(R"({"spf":"pass"})"), "null"},
      // Nesting deep enough to exhaust the stack when the reply is written.
      {SqlValue(m.seal("message_sender_auth",
                       "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}")),
       "null"},
      {SqlValue(m.seal("message_sender_auth", R"({"a":{"b":[1,{"c":2}]}})")),
       R"({"a":{"b":[1,{"c":2}]}})"},
      {kNull, "null"},
  };
  for (const auto& c : auth_cases) {
    // A new opener for each case, so nothing worked out for one value can affect the next.
    Opener opener(keys_);
    rows::RowMap row{{"message_sender_auth", c.stored}};
    EXPECT_EQ(docs::sender_auth(opener, "m", row).dump(), c.expected);
  }

  // Numbers are true when they are not zero, negatives and fractions included. Text is true only
  // when the whole of it is a non-zero number: "2e3" is 2000 and so true, "0.0" is zero, and
  // "yes", the empty text and " 1" with its leading space are not accepted as numbers. NULL and
  // blobs are false.
  struct FlagCase {
    SqlValue v;
    bool expected;
  } flag_cases[] = {
      {SqlValue(1), true},
      {SqlValue(0), false},
      {SqlValue(-3), true},
      {SqlValue(0.0), false},
      {SqlValue(0.5), true},
      {SqlValue("1"), true},
      {SqlValue("0.0"), false},
      {SqlValue("yes"), false},
      {SqlValue(""), false},
      {SqlValue(" 1"), false},
      {SqlValue("2e3"), true},
      {kNull, false},
      {SqlValue(vemo_sync_core::Blob{1}), false},
  };
  for (const auto& c : flag_cases) {
    EXPECT_EQ(docs::flag({{"x", c.v}}, "x"), c.expected) << c.v.debug_string();
  }
  // A column missing from the row reads as false, the same as NULL.
  EXPECT_FALSE(docs::flag({}, "x"));
  // An integer is turned into its decimal text, while a blob has no text form and gives null.
  EXPECT_EQ(docs::opt_text({{"x", SqlValue(-12)}}, "x").dump(), R"("-12")");
  EXPECT_EQ(docs::opt_text({{"x", SqlValue(vemo_sync_core::Blob{1})}}, "x").dump(), "null");
}

// Which view lists which thread, with the cutoff fixed.
TEST_F(LocalMail, ViewsAndCounts) {
  // Times are compared as text, so this fixed value takes the place of a clock and the cases below
  // hold on any day.
  const std::string cutoff = "2025-01-24T12:00:00.000Z";
  const SqlValue recent("2025-01-30T00:00:00.000Z");
  const SqlValue old("2025-01-01T00:00:00.000Z");
  listed("recent", recent);
  // Equal to the cutoff is not newer: this thread belongs to the archive, and the one a
  // millisecond later to the inbox.
  listed("at_cutoff", SqlValue(cutoff));
  listed("after_cutoff", SqlValue("2025-01-24T12:00:00.001Z"));
  listed("before_cutoff", SqlValue("2025-01-24T11:59:59.999Z"));
  // A hub time stamp without a fraction: "…00Z" sorts after "…00.000Z" as text, so at the
  // cutoff's very second it still counts as newer.
  listed("short_form", SqlValue("2025-01-24T12:00:00Z"));
  listed("old", old);
  // Old and pinned, so it is listed twice: in Pinned and in Archive. Pinned does not look at the
  // age.
  listed("pinned_old", old, {{"thread_pinned", 1}});
  listed("pinned_recent", recent, {{"thread_pinned", 1}, {"thread_done", 0}});
  listed("done_recent", recent, {{"thread_done", 1}});
  // Done wins over pinned: the thread is in Archive only.
  listed("pinned_done", recent, {{"thread_done", 1}, {"thread_pinned", 1}});
  // A NULL time is neither newer nor older than the cutoff, so this thread is in none of the three
  // views. Its pinned twin is found in Pinned, after the threads that have a time.
  listed("null_updated", kNull);
  listed("null_updated_pinned", kNull, {{"thread_pinned", 1}});
  listed("deleted", recent, {{"thread_deleted", "2025-01-29T00:00:00.000Z"}});
  // Inserted before tie_a with the same time, so the expected order tie_a, tie_b can only come
  // from sorting by id.
  listed("tie_b", SqlValue("2025-01-29T00:00:00.000Z"));
  listed("tie_a", SqlValue("2025-01-29T00:00:00.000Z"));
  // This thread and the two after it are recent but have no live accepted message: one is held for
  // review, one is deleted and one does not exist. None of the views may list them.
  thread("review_only", {{"thread_updated", recent}});
  message("review_only-m", "review_only", {{"message_status", "review"}});
  thread("messages_deleted", {{"thread_updated", recent}});
  message("messages_deleted-m", "messages_deleted", {{"message_deleted", "x"}});
  thread("no_messages", {{"thread_updated", recent}});

  struct Case {
    rows::View view;
    std::vector<std::string> ids;
  } cases[] = {
      {rows::View::Inbox, {"recent", "tie_a", "tie_b", "short_form", "after_cutoff"}},
      {rows::View::Pinned, {"pinned_recent", "pinned_old", "null_updated_pinned"}},
      {rows::View::Archive,
       {"done_recent", "pinned_done", "at_cutoff", "before_cutoff", "old", "pinned_old"}},
  };
  for (const auto& c : cases) {
    // A limit of 100 is above the number of threads, so the page holds the whole view and its
    // length can be compared with the count.
    auto page = rows::listed_threads(db(), rows::view_condition(c.view, cutoff), 100, 0);
    ASSERT_TRUE(page) << page.error().to_string();
    std::vector<std::string> ids;
    for (const auto& row : *page) ids.push_back(*rows::get(row, "thread_id")->as_text());
    EXPECT_EQ(ids, c.ids) << static_cast<int>(c.view);
    auto n = rows::thread_count(db(), c.view, cutoff);
    ASSERT_TRUE(n) << n.error().to_string();
    // Listing and counting are separate queries, and they must agree on what belongs to a view.
    EXPECT_EQ(*n, static_cast<std::int64_t>(c.ids.size()));
  }

  // Walking the threads newest first reads the same pages, ties and NULL times included,
  // with the store's index and, once it is gone, without.
  for (bool indexed : {true, false}) {
    if (!indexed) {
      ASSERT_TRUE(db().execute("DROP INDEX thread_thread_updated"));
    }
    for (const auto& c : cases) {
      const auto cond = rows::view_condition(c.view, cutoff);
      // Pairs of limit and offset: everything, a window from the second row, a single fifth row,
      // and an offset past the end. The fifth row exists in Inbox and Archive, but Pinned has only
      // three, so there the third pair is empty as well.
      for (auto [limit, offset] : {std::pair{100, 0}, {2, 1}, {1, 4}, {3, 50}}) {
        auto plain = rows::listed_threads(db(), cond, limit, offset);
        auto walked = rows::listed_threads_newest_first(db(), cond, limit, offset);
        ASSERT_TRUE(plain && walked);
        // Compares the full rows in order, not just the ids.
        EXPECT_EQ(*walked, *plain) << static_cast<int>(c.view) << " " << limit << " " << offset;
      }
    }
  }

  // Found by id whatever the views say.
  for (const char* id : {"deleted", "review_only", "messages_deleted", "no_messages"}) {
    auto row = rows::thread(db(), id);
    ASSERT_TRUE(row && *row) << id;
  }
  // An unknown id succeeds with a null document; an error is kept for failures of the store.
  auto none = cmd::thread_work(db(), keys_, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto deleted = cmd::thread_work(db(), keys_, "deleted");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["deleted"], "2025-01-29T00:00:00.000Z");
  auto empty = cmd::thread_work(db(), keys_, "no_messages");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["messages"], json::array());
  // With no messages there is nothing new, so the flag is false and not null.
  EXPECT_EQ((*empty)["new"], false);

  // This call takes no cutoff, so the test asks for the one view whose members do not depend on
  // the date.
  auto count = cmd::thread_count_work(db(), rows::View::Pinned);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->dump(), "3");
}

TEST_F(LocalMail, Paging) {
  for (int i = 0; i < 25; ++i) {
    // Padded to two digits, t00 to t24, because the equal times leave the order to the ids, and as
    // text "t10" would come before "t2".
    listed(id(i < 10 ? "t0" : "t", i), SqlValue(kRecent));
  }
  // Pages count from 1, and page 0 or none means the first. A missing size is 20 and a size of 0
  // becomes 1. Page 3 of 10 skips 20 rows, so it starts at t20 and holds the last 5 of 25. The
  // last case skips 4294967294 × 200 = 858993458800 rows, more than 32 bits can hold, and must
  // still give an empty page.
  struct Case {
    std::optional<std::uint32_t> page, per_page;
    std::size_t rows;
    const char* first;
  } cases[] = {
      {std::nullopt, std::nullopt, 20, "t00"},
      {0, std::nullopt, 20, "t00"},
      {std::nullopt, 0, 1, "t00"},
      {std::nullopt, 500, 25, "t00"},
      {2, std::nullopt, 5, "t20"},
      {3, 10, 5, "t20"},
      {4, 10, 0, nullptr},
      {UINT32_MAX, 200, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto page =
        cmd::threads_work(db(), keys_, rows::View::Inbox, c.page, clamp_per_page(c.per_page));
    ASSERT_TRUE(page) << page.error().to_string();
    // Comes before the look at the first row: cases without rows have no first id, and the others
    // need at least one.
    ASSERT_EQ(page->size(), c.rows);
    if (c.first) {
      EXPECT_EQ((*page)[0]["id"], c.first);
    }
  }
}

// 1,200 threads, one of them with 501 messages: every read crosses a 500-id chunk.
TEST_F(LocalMail, ReadsGoInChunksOf500) {
  std::vector<rows::RowMap> threads;
  // One transaction around the thousands of inserts; otherwise SQLite would commit each of them
  // separately, which is far slower.
  ASSERT_TRUE(db().execute("BEGIN"));
  for (int i = 0; i < 1200; ++i) {
    const std::string t = id("t", i);
    thread(t, {{"thread_updated", kRecent}});
    insert(db(), "tag", {{"tag_id", id("g", i)}});
    insert(db(), "thread_tag",
           {{"thread_tag_id", id("tt", i)},
            {"thread_tag_thread_id", t},
            {"thread_tag_tag_id", id("g", i)},
            {"thread_tag_removed", 0}});
    // Rows built by hand with nothing but the id, so the reads counted below are those of
    // thread_docs alone and no listing query is among them.
    threads.push_back({{"thread_id", SqlValue(t)}});
  }
  for (int i = 0; i < 501; ++i) {
    // Starting at 1000 gives ids of equal length, m1000 to m1500.
    const std::string m = id("m", 1000 + i);
    // The sent times are all equal, so message_updated has to decide the order. It rises with i,
    // which puts m1500, with 500, first.
    message(m, "t0",
            {{"message_sent", "2025-01-01T00:00:00.000Z"},
             {"message_updated", SqlValue(static_cast<std::int64_t>(i))}});
    insert(db(), "message_participant",
           {{"message_participant_id", id("mp", m)},
            {"message_participant_message_id", m},
            {"message_participant_entity_id", "x"},
            {"message_participant_role", "from"}});
    insert(db(), "attachment", {{"attachment_id", id("a", m)}});
    insert(db(), "message_attachment",
           {{"message_attachment_id", id("ma", m)},
            {"message_attachment_message_id", m},
            {"message_attachment_attachment_id", id("a", m)}});
  }
  ASSERT_TRUE(db().execute("COMMIT"));

  // Wrapped only after seeding, so nothing the test itself does before this point is counted.
  CountingDb counting(db());
  auto docs = docs::thread_docs(counting, keys_, threads);
  ASSERT_TRUE(docs) << docs.error().to_string();
  // 1,200 thread ids make chunks of 500, 500 and 200, so three reads; the tag links go by the same
  // ids. The 501 messages make chunks of 500 and 1, so two reads each for participants and
  // attachments.
  EXPECT_EQ(counting.reads["FROM message\n"], 3);
  EXPECT_EQ(counting.reads["FROM message_participant"], 2);
  EXPECT_EQ(counting.reads["FROM attachment"], 2);
  EXPECT_EQ(counting.reads["FROM thread_tag"], 3);
  // Whether the tag tables exist is asked once for the whole call and not once per chunk.
  EXPECT_EQ(counting.reads["FROM sqlite_master"], 1);

  ASSERT_EQ(docs->size(), 1200u);
  const json& big = (*docs)[0]["messages"];
  ASSERT_EQ(big.size(), 501u);
  EXPECT_EQ(big[0]["id"], "m1500");  // newest message_updated first among equal sent times
  // Each message has exactly one participant and one attachment, so a chunk that was skipped or
  // read twice would show as 0 or 2.
  for (const auto& m : big) {
    ASSERT_EQ(m["from"].size(), 1u) << m["id"];
    ASSERT_EQ(m["files"].size(), 1u) << m["id"];
  }
  // The last thread falls in the third chunk; its tag shows that the results are matched to
  // threads by id across the chunks.
  EXPECT_EQ((*docs)[1199]["tags"], json::array({"g1199"}));
  EXPECT_EQ((*docs)[1199]["messages"], json::array());
}

// A plain test with its own store, because the LocalMail fixture would create the very tables that
// have to be missing at first. The steps build on each other and must stay in this order.
TEST(LocalMailStore, MissingTables) {
  tarnwick_test_support::TempSyncDb store("local-mail");
  auto& db = store.db();
  // No mail tables at all (never synced): nothing to find, and nothing to count or list.
  auto thread = commands::thread_work(db, {}, "t1");
  ASSERT_TRUE(thread) << thread.error().to_string();
  EXPECT_EQ(thread->dump(), "null");
  auto count = commands::thread_count_work(db, rows::View::Archive);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(count->dump(), "0");

  // A thread table without its messages is a damaged store, not a new one: it fails with
  // the store's text. Without tag tables yet, tags read empty.
  ASSERT_TRUE(
      db.execute("CREATE TABLE thread AS SELECT 't1' AS thread_id, NULL AS "
                 "thread_subject, 0 AS thread_done, 0 AS thread_pinned, NULL AS "
                 "thread_created, '2999-01-01' AS thread_updated, NULL AS "
                 "thread_deleted, NULL AS thread_profile_id"));
  ASSERT_TRUE(
      db.execute("CREATE TABLE profile (profile_id, profile_email, profile_label, "
                 "profile_access, profile_name)"));
  // The thread row is found this time, so the read goes on to the messages and fails there.
  auto no_messages = commands::thread_work(db, {}, "t1");
  ASSERT_FALSE(no_messages);
  EXPECT_EQ(no_messages.error().to_string(),
            "database error: Database error: no such table: message");

  // Runs with thread and profile already present and must leave the row t1 alone, since the
  // document is read from it again below.
  testing::create_mail_tables(db);
  // Only one of the tag tables goes; thread_tag stays. A single missing table is enough for
  // has_tables to say no.
  ASSERT_TRUE(db.execute("DROP TABLE tag"));
  auto present = tags::has_tables(db);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  // With the tag tables incomplete the lookup answers an empty list, where querying them would
  // fail.
  auto tags = commands::thread_tags_work(db, "t1");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->dump(), "[]");
  auto doc = commands::thread_work(db, {}, "t1");
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The document now succeeds with empty tags, so missing tag tables do not count as damage in the
  // way a missing message table does.
  EXPECT_EQ((*doc)["tags"], json::array());
  // An unknown thread gives the same empty list as a known one, so the reply does not tell the two
  // apart.
  auto unknown = commands::thread_tags_work(db, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->dump(), "[]");
}

}  // namespace
}  // namespace vemo::local_mail
