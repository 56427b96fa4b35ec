// Sender history, preferences, profiles and statistics end to end through the in-process
// shell host and the real application state over a real store: the refusals before the
// capture triggers exist, the decision which contacts are listed and counted, the sync
// cycle asked after a settings write, and counters that agree with a seeded store.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/people_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/runner/sync_runner.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

// Each test starts with the mail tables and open keys but without capture triggers or a sync run.
// Those are added by track() and start_sync(), so that a test can check the replies both before
// and after each step.
class PeopleCommands : public ::testing::Test {
 protected:
  PeopleCommands() {
    auto made = vemo::init(host_.root() / "data");
    // Failures throw here because the fatal ASSERT macros return from the function and can't be
    // used in a constructor.
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    testing::create_mail_tables(db());
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    // Version 1 is also the version the tests seal with, so rows sealed through ring_ can be
    // opened by the commands. The lock is held while the key map is replaced.
    state_->mail_keys = ring_.opened({1});
  }

  vemo_sync_core::SyncDb& db() { return *state_->db; }

  // Needs the mail tables, which the constructor has made by then. Rows inserted before this call
  // are not queued as pending changes, while those inserted after it are, so its place among a
  // test's inserts decides the pending counts.
  void track() {
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
  }

  // A sync run whose request notifier the test reads back.
  void start_sync() {
    state_->sync_service.start([](std::string_view, json) {},
                               SyncTarget{"server-1", "ws://127.0.0.1:1/sync", "device-1",
                                          vemo_sync_core::SecretText::copy_of("t")},
                               [this](SupervisorStart start) -> std::shared_ptr<SupervisorTask> {
                                 // Keeps the notifier through which a sync cycle is requested and
                                 // hands back no task, so a request stays there until asked()
                                 // takes it.
                                 requests_ = start.requests;
                                 return nullptr;
                               });
  }
  // Takes the request as it reads it, so a second true proves a second request. start_sync() must
  // have run first, since requests_ is null until then.
  bool asked() { return requests_->try_take(); }

  // Turns success and failure alike into one text, so a test can compare either with a plain
  // string. A command that doesn't answer within 30 seconds throws instead of hanging the run.
  std::string call(const std::string& name, json args) {
    auto f = host_.invoke(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no reply from " + name);
    }
    Reply r = f.get();
    return r.kind == Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }
  json call_json(const std::string& name, json args) {
    const std::string text = call(name, std::move(args));
    // The prefix can't be mistaken for a successful reply: dumped JSON text starts with a quote
    // mark, never with a bare "error".
    if (text.starts_with("error: ")) throw std::runtime_error(text);
    return json::parse(text);
  }

  // Email, status, profile and deletion mark are SqlValue so that a test can store null in them.
  // By default the contact belongs to p1 and is live.
  void contact(const std::string& id, SqlValue email, SqlValue status, const std::string& created,
               SqlValue profile = "p1", SqlValue deleted = SqlValue::null()) {
    insert(db(), "contact",
           {{"contact_id", id},
            {"contact_profile_id", profile},
            {"contact_email", email},
            {"contact_status", status},
            {"contact_created", created},
            {"contact_deleted", deleted}});
  }
  // Links a contact to a message as its sender. The message row itself need not exist: the sender
  // history test counts m1 to m6 from these participant rows alone.
  void from(const std::string& participant, const std::string& message, const std::string& who) {
    insert(db(), "message_participant",
           {{"message_participant_id", participant},
            {"message_participant_message_id", message},
            {"message_participant_entity_id", who},
            {"message_participant_entity_type", "contact"},
            {"message_participant_role", "from"}});
  }

  testing::MailKeyring ring_{{1}};
  app_lib::Router router_{commands::people_command_rows<AppState>()};
  // Takes the address of router_, which must therefore stay declared above it, to be built earlier
  // and destroyed later.
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<vemo_sync_core::Notifier> requests_;
};

const SqlValue kNull = SqlValue::null();

TEST_F(PeopleCommands, SenderHistoryListsAndCountsTheSendersContacts) {
  const json args = {{"message_id", "m0"}, {"from", "Bob@xn--bcher-kva.de."}, {"profile_id", "p1"}};
  // Before the contact table carries its capture trigger there is nothing to say.
  EXPECT_EQ(call("mail_local_sender_history", args), "null");
  track();

  insert(db(), "profile",
         {{"profile_id", "p1"}, {"profile_email", "me@x"}, {"profile_created", "1"}});
  insert(db(), "profile",
         {{"profile_id", "p2"}, {"profile_email", "me2@x"}, {"profile_created", "2"}});
  // Deleted, so it must be missing from the reply's profiles although it has the earliest creation
  // time.
  insert(db(), "profile",
         {{"profile_id", "p3"}, {"profile_created", "0"}, {"profile_deleted", "d"}});
  // The literal is split after \xBC because a hex escape takes in as many hex digits as follow,
  // and the "c" of "cher" is one. Joined up, it would no longer be the two bytes of "ü".
  contact("c1",
          "bob@b\xC3\xBC"
          "cher.de",
          kNull, "01");                                        // the sender, Unicode form
  contact("c2", "carol@example.com", "accepted", "02", "p2");  // another profile's contact
  // The spaces and the capital in the status must not matter: c3 still counts as accepted and
  // appears in "sent".
  contact("c3", "dave@example.com", " Accepted ", "03");       // accepted for p1
  contact("c4", "eve@example.com", "rejected", "04");
  // Shares the sender's domain, but the part before the @ differs, so it is not the same address.
  contact("c5", "frank@xn--bcher-kva.de", kNull, "05");  // look-alike: read, dropped
  contact("c6",
          "\"bob\"@B\xC3\xBC"
          "CHER.de.",
          kNull, "06");  // the sender, quoted
  contact("c7",
          "bob@b\xC3\xBC"
          "cher.de",
          kNull, "07", "p1", "gone");               // deleted
  contact("c8", "zed@other.org", kNull, "08");      // the message's own sender
  contact("c9", "plain@example.com", kNull, "09");  // not read at all

  // The value is sealed with row id m0 and the column's name, the same pair it is stored under
  // below, and with key version 1, which the fixture has opened.
  const testing::RowSealer m0(ring_, 1, "m0");
  insert(db(), "message",
         {{"message_id", "m0"},
          {"message_sender_auth", m0.seal("message_sender_auth", R"({"spf":"pass"})")}});
  // Makes c8 the sender of m0 itself. That is enough to list it, though it has neither a status
  // nor the asked address, but it gets no entry in "sent".
  from("f0", "m0", "c8");
  from("f1", "m1", "c1");
  from("f2", "m2", "c1");
  from("f3", "m3", "c3");
  from("f4", "m4", "c6");
  from("f4b", "m4", "c6");  // the same message twice counts once
  from("f5", "m5", "c2");   // listed, not counted
  from("f6", "m6", "c4");   // rejected: never counted
  // Here c1 is a receiver, so m7 must not raise its count above 2.
  insert(db(), "message_participant",
         {{"message_participant_id", "to1"},
          {"message_participant_message_id", "m7"},
          {"message_participant_entity_id", "c1"},
          {"message_participant_entity_type", "contact"},
          {"message_participant_role", "to"}});

  json reply = call_json("mail_local_sender_history", args);
  std::vector<std::string> listed;
  for (const auto& c : reply["contacts"]) listed.push_back(c["contact_id"]);
  // Missing are c5 (another address), c7 (deleted) and c9 (no link to the sender, the message or
  // an accepted status). The rejected c4 is listed even though its message is not counted.
  EXPECT_EQ(listed, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c6", "c8"}));
  EXPECT_EQ(reply["contacts"][0].dump(),
            R"({"contact_created":"01","contact_email":"bob@bücher.de","contact_id":"c1",)"
            R"("contact_profile_id":"p1","contact_status":null,"contact_status_date":null})");
  auto sent = reply["sent"];
  // Sorted by the test, so the comparison doesn't depend on the order in which the counts are
  // returned.
  std::sort(sent.begin(), sent.end(),
            [](const json& a, const json& b) { return a["contact_id"] < b["contact_id"]; });
  // c1 has m1 and m2, which makes 2; c3 has m3; c6 has m4, counted once despite its two
  // participant rows.
  EXPECT_EQ(sent.dump(), R"([{"contact_id":"c1","messages":2},{"contact_id":"c3","messages":1},)"
                         R"({"contact_id":"c6","messages":1}])");
  EXPECT_EQ(reply["profiles"].dump(),
            R"([{"profile_access":null,"profile_email":"me@x","profile_id":"p1"},)"
            R"({"profile_access":null,"profile_email":"me2@x","profile_id":"p2"}])");
  // The opened text comes back as a JSON object, not as a string holding JSON.
  EXPECT_EQ(reply["senderAuth"].dump(), R"({"spf":"pass"})");
  EXPECT_EQ(std::string(reply.begin().key()), "contacts");

  // No live profile given (p3 is deleted): every accepted contact counts, c2 included; a
  // message that does not exist has no sender authentication and excludes nothing.
  reply = call_json("mail_local_sender_history",
                    {{"message_id", "nope"}, {"from", "nobody@example.com"}, {"profile_id", "p3"}});
  listed.clear();
  for (const auto& c : reply["contacts"]) listed.push_back(c["contact_id"]);
  // c1 and c6 drop out because the asked address is no longer theirs, and c8 because "nope" has no
  // sender row. What remains are the contacts with a decided status.
  EXPECT_EQ(listed, (std::vector<std::string>{"c2", "c3", "c4"}));
  sent = reply["sent"];
  std::sort(sent.begin(), sent.end(),
            [](const json& a, const json& b) { return a["contact_id"] < b["contact_id"]; });
  // c2 now counts for m5 and c3 for m3. The rejected c4 still has no count, even with m6 to its
  // name.
  EXPECT_EQ(sent.dump(), R"([{"contact_id":"c2","messages":1},{"contact_id":"c3","messages":1}])");
  EXPECT_TRUE(reply["senderAuth"].is_null());

  EXPECT_EQ(call("mail_local_sender_history", {{"from", "x"}}),
            "error: invalid args `message_id` for command `mail_local_sender_history`: command "
            "mail_local_sender_history missing required key message_id");
  // Locking comes last, since the replies above need the keys in memory.
  state_->lock();
  EXPECT_EQ(call("mail_local_sender_history", args), "error: locked: master key not in memory");
}

// A contact lost or counted twice where one run ends and the next begins would change the size of
// "sent" or one of its counts.
TEST_F(PeopleCommands, ManyCountedContactsAreCountedInRuns) {
  track();
  for (int i = 0; i < 501; ++i) {
    // Starting at 1000 keeps the ids equally long, c1000 to c1500, so their text order is also
    // their number order.
    const std::string id = "c" + std::to_string(1000 + i);
    contact(id, "a" + std::to_string(i) + "@example.com", "accepted", id);
    from("f" + id, "m" + id, id);
  }
  // No profile is named, so accepted contacts count whichever profile they belong to.
  json reply = call_json("mail_local_sender_history", {{"message_id", "m0"}, {"from", "z@z"}});
  EXPECT_EQ(reply["contacts"].size(), 501u);
  ASSERT_EQ(reply["sent"].size(), 501u);
  for (const auto& s : reply["sent"]) EXPECT_EQ(s["messages"], 1);
}

TEST_F(PeopleCommands, PreferencesReadWriteAndAskForACycle) {
  EXPECT_EQ(call("mail_local_preferences", json::object()), "null");
  start_sync();
  // Nothing named: nothing asked, even untracked; the same for a row that isn't there.
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", json::object()}}), "null");
  // "twofactor" can be read but is not among the fields a change may set, so it is ignored and the
  // request is the same as an empty one.
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", {{"twofactor", true}}}}), "null");
  // A real change is refused while the triggers are missing, even before there is a row to change,
  // and it must leave no sync request behind.
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", {{"darkmode", true}}}}),
            "error: database error: local changes aren't synced yet");
  EXPECT_FALSE(asked());

  // Inserted before track(), so the seed row is not queued and the pending count below comes from
  // the settings write alone.
  insert(db(), "preferences", {{"preferences_user_id", "u1"}});
  const std::string defaults =
      R"({"darkmode":false,"defaultview":"","newmailpush":true,"reviewpush":true,)"
      R"("showimages":false,"twofactor":false})";
  // A row with just a user id reads as these defaults: both push settings on, the other flags off
  // and an empty view.
  EXPECT_EQ(call("mail_local_preferences", json::object()), defaults);

  track();
  // A null member counts as not named, so "showimages" keeps its value and is not refused as a
  // wrong type.
  EXPECT_EQ(call("mail_local_set_preferences",
                 {{"changes", {{"darkmode", true}, {"showimages", nullptr}}}}),
            R"({"darkmode":true,"defaultview":"","newmailpush":true,"reviewpush":true,)"
            R"("showimages":false,"twofactor":false})");
  EXPECT_TRUE(asked());
  auto row = db().query_one_values(
      "SELECT preferences_darkmode, length(preferences_updated), "
      "(SELECT COUNT(*) FROM vemosync_pending WHERE table_name = 'preferences') FROM preferences",
      {});
  ASSERT_TRUE(row && *row);
  // The flag is stored as the integer 1, the update stamp has the 24 characters of a normal time
  // stamp, and the write has queued one pending change.
  EXPECT_EQ(**row, (vemo_sync_core::Row{SqlValue(1), SqlValue(24), SqlValue(1)}));

  // The same value again still writes and asks; every field at once.
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes",
                                                 {{"darkmode", true},
                                                  {"defaultview", ""},
                                                  {"newmailpush", false},
                                                  {"reviewpush", false},
                                                  {"showimages", true}}}}),
            R"({"darkmode":true,"defaultview":"","newmailpush":false,"reviewpush":false,)"
            R"("showimages":true,"twofactor":false})");
  EXPECT_TRUE(asked());

  // Stored kinds the settings do not expect read as their defaults.
  ASSERT_TRUE(
      db().execute("UPDATE preferences SET preferences_defaultview = 7, "
                   "preferences_twofactor = 'yes', preferences_newmail_push = 'no'"));
  EXPECT_EQ(call_json("mail_local_preferences", json::object())["defaultview"], "");
  EXPECT_EQ(call_json("mail_local_preferences", json::object())["twofactor"], false);
  // The text 'no' is not taken as false: a value of the wrong kind gives this field's default,
  // which is true.
  EXPECT_EQ(call_json("mail_local_preferences", json::object())["newmailpush"], true);

  // Refusals name the argument and the JSON kind that was found, and happen before anything is
  // written, so no sync request follows them.
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", {{"darkmode", "yes"}}}}),
            "error: invalid args `changes` for command `mail_local_set_preferences`: invalid "
            "type: string \"yes\", expected a boolean");
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", {{"defaultview", 1}}}}),
            "error: invalid args `changes` for command `mail_local_set_preferences`: invalid "
            "type: integer `1`, expected a string");
  EXPECT_EQ(call("mail_local_set_preferences", {{"changes", json::array()}}),
            "error: invalid args `changes` for command `mail_local_set_preferences`: invalid "
            "type: sequence, expected struct PreferenceChanges");
  EXPECT_FALSE(asked());
}

// Repeated keys can be seen only in the raw text, because json::parse keeps one value per key. In
// the second case the "defaultview" inside "x" is not the repeat; the later one at the top level
// is.
TEST(PreferenceChanges, TheStrictReaderRefusesRepeatedKeys) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"darkmode":true,"darkmode":false})", "duplicate field `darkmode`"},
      {R"({"defaultview":"a","x":{"defaultview":1},"defaultview":"b"})",
       "duplicate field `defaultview`"},
      {R"({"showimages":{}})", "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = preferences::read_changes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // The "darkmode" inside "x" is neither checked for its type nor taken as a repeat of the outer
  // one. Unknown "twofactor" is skipped and the null "reviewpush" stays unset, so just two fields
  // hold values.
  auto ok = preferences::read_changes(
      R"({"x":{"darkmode":1},"twofactor":true,"defaultview":"inbox","reviewpush":null,"darkmode":false})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (preferences::PreferenceChanges{std::nullopt, false, "inbox", std::nullopt,
                                                 std::nullopt}));
}

// The command reads the change from the value the router holds; it answers exactly what the
// strict text reader answers, and looks at nothing below the top-level members.
TEST(PreferenceChanges, TheValueReaderAgreesWithTheTextReader) {
  // A value nested 100000 levels deep, placed under an ignored member: a reader that called itself
  // once per level could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Numbers appear in the three kinds json keeps apart: signed (-3), floating (1500.5) and
  // unsigned (18446744073709551615, the largest 64-bit value). Where two members are wrong, both
  // readers must report the same one.
  const std::string texts[] = {
      R"({})",
      R"({"darkmode":true,"showimages":false,"newmailpush":true,"reviewpush":false})",
      R"({"defaultview":"inbox","darkmode":null,"x":[1,{"darkmode":1}]})",
      R"({"darkmode":"yes"})",
      R"({"defaultview":1})",
      R"({"defaultview":true})",
      R"({"reviewpush":-3})",
      R"({"showimages":1500.5})",
      R"({"newmailpush":18446744073709551615})",
      R"({"darkmode":{}})",
      R"({"defaultview":[]})",
      R"({"zzz":1,"darkmode":2,"defaultview":3})",
      R"([])",
      R"("text")",
      R"(7)",
      R"({"ignored":)" + deep + "}",
  };
  // Either reader's answer as one text, so that a difference shows.
  auto shown = [](const std::expected<preferences::PreferenceChanges, std::string>& r) {
    // Flags print as 1, 0 or "-" for unset, in the order showimages, darkmode, newmailpush,
    // reviewpush, then the view. The second text above gives "0110 -".
    if (!r) return "error: " + r.error();
    auto flag = [](const std::optional<bool>& f) { return f ? (*f ? "1" : "0") : "-"; };
    return std::string(flag(r->showimages)) + flag(r->darkmode) + flag(r->newmailpush) +
           flag(r->reviewpush) + " " + r->defaultview.value_or("-");
  };
  for (const auto& t : texts) {
    EXPECT_EQ(shown(preferences::changes_from_value(json::parse(t))),
              shown(preferences::read_changes(t)))
        << t.substr(0, 80);
  }
}

TEST_F(PeopleCommands, ProfilesListTheLiveOnesWithABooleanPrimary) {
  EXPECT_EQ(call("mail_local_profiles", json::object()), "[]");
  // Stored values as SQL literals, and what "primary" reads.
  const std::vector<std::pair<std::string, bool>> primaries = {
      {"1", true},    {"0", false},  {"NULL", false}, {"''", false},
      {"'0'", false}, {"'1'", true}, {"'yes'", true}, {"2.5", true}};
  for (std::size_t i = 0; i < primaries.size(); ++i) {
    // The value is pasted in as an SQL literal, not bound, so that null, text, integer and real
    // values are all written by one statement. Ids run downwards from p9 to p2.
    ASSERT_TRUE(
        db().execute("INSERT INTO profile (profile_id, profile_primary, profile_created) "
                     "VALUES ('p" +
                     std::to_string(9 - i) + "', " + primaries[i].first + ", '2024')"));
  }
  insert(db(), "profile",
         {{"profile_id", "p0"}, {"profile_created", "2023"}, {"profile_deleted", "x"}});
  json list = call_json("mail_local_profiles", json::object());
  // Eight of the nine rows: the deleted p0 must not be listed. A wrong size stops the test here,
  // before the indexing below.
  ASSERT_EQ(list.size(), primaries.size());
  // Same creation time: id order, so the last inserted comes first.
  for (std::size_t i = 0; i < primaries.size(); ++i) {
    // Reverses the index: i = 0 is p9, found at list[7], and i = 7 is p2, found at list[0].
    const auto& p = list[primaries.size() - 1 - i];
    EXPECT_EQ(p["id"], "p" + std::to_string(9 - i));
    EXPECT_EQ(p["primary"], primaries[i].second) << i;
  }
  EXPECT_EQ(list[0].dump(),
            R"({"access":null,"created":"2024","deleted":null,"email":null,"id":"p2",)"
            R"("label":null,"match":null,"name":null,"notes":null,"pattern":null,)"
            R"("primary":true,"signature":null,"spid":null,"user_id":null})");
}

TEST_F(PeopleCommands, StatsComeFromOneReadOfTheStore) {
  const std::string empty_counts =
      R"({"attachments":0,"contacts":0,"domains":0,"messages":0,"newest":null,"oldest":null,)"
      R"("profiles":0,"reviewSenders":0,"statuses":{},"threads":0,)"
      R"("views":{"archive":0,"inbox":0,"pinned":0}})";
  // Answers with zeros before track() has run, so the command must not depend on the sync
  // bookkeeping being there.
  EXPECT_EQ(call("mail_local_stats", json::object()),
            R"({"counts":)" + empty_counts +
                R"(,"sync":{"blocked":[],"lastSyncedAt":null,"pending":{},"phase":"stopped"}})");

  // The far-off year keeps t1 newer than the archive cutoff whenever the test is run, so it counts
  // under "inbox".
  insert(db(), "thread", {{"thread_id", "t1"}, {"thread_updated", "2999-01-01T00:00:00.000Z"}});
  insert(db(), "thread", {{"thread_id", "t2"}, {"thread_deleted", "x"}});
  insert(db(), "thread", {{"thread_id", "t3"}, {"thread_pinned", 1}});
  auto message = [&](const char* id, const char* thread, const char* status, const char* sent,
                     const char* deleted = nullptr) {
    insert(db(), "message",
           {{"message_id", id},
            {"message_thread_id", thread},
            {"message_status", status},
            {"message_sent", sent}});
    if (deleted != nullptr) {
      ASSERT_TRUE(db().run("UPDATE message SET message_deleted = ? WHERE message_id = ?",
                           {SqlValue(deleted), SqlValue(id)}));
    }
  };
  message("m1", "t1", "accepted", "2024-01-01T00:00:00.000Z");
  message("m2", "t1", "review", "2024-03-01T00:00:00.000Z");
  // Its sending time is the latest of all, so "newest" would show 2030 if deleted messages were
  // counted.
  message("m3", "t1", "draft", "2030-01-01T00:00:00.000Z", "gone");  // deleted
  message("m4", "t2", "accepted", "2000-01-01T00:00:00.000Z");       // deleted thread
  message("m5", "t3", "sent", "");
  // An integer sorts before every text in SQLite: the smallest sending time is then not a
  // text, and "oldest" is null.
  ASSERT_TRUE(db().execute("UPDATE message SET message_sent = 5 WHERE message_id = 'm5'"));
  message("m6", "t9", "accepted", "1999-01-01T00:00:00.000Z");  // no thread
  from("f2", "m2", "c1");
  // The same sender twice on the one message in review: "reviewSenders" must stay at 1.
  from("f2b", "m2", "c1");
  from("f4", "m4", "c2");
  insert(db(), "attachment", {{"attachment_id", "a1"}});
  insert(db(), "attachment", {{"attachment_id", "a2"}});
  // a1 hangs on two live messages and counts once. a2 hangs only on m4, whose thread is deleted,
  // so it doesn't count and the total is 1.
  for (auto [link, msg, att] :
       {std::tuple{"l1", "m1", "a1"}, std::tuple{"l2", "m2", "a1"}, std::tuple{"l3", "m4", "a2"}}) {
    insert(db(), "message_attachment",
           {{"message_attachment_id", link},
            {"message_attachment_message_id", msg},
            {"message_attachment_attachment_id", att}});
  }
  insert(db(), "profile", {{"profile_id", "p1"}});
  insert(db(), "profile", {{"profile_id", "p2"}, {"profile_deleted", "x"}});
  contact("c1", "a@b", kNull, "1");
  insert(db(), "domain", {{"domain_id", "d1"}});
  insert(db(), "domain", {{"domain_id", "d2"}, {"domain_deleted", "x"}});

  // Placed after c1 and before c2 and c3, so that just the last two are captured.
  track();
  contact("c2", "b@b", kNull, "2");  // captured: one pending row
  // Deleted, so it is left out of the contact count, but its insert is still a pending change:
  // contacts are c1 and c2, pending are c2 and c3.
  contact("c3", "c@b", kNull, "3", "p1", "x");
  // "blocked" names a table once however many open conflicts it has, so the two for thread give
  // one entry. The resolved one for tag gives none.
  for (auto [id, table, resolved] : {std::tuple{"x1", "thread", 0}, std::tuple{"x2", "thread", 0},
                                     std::tuple{"x3", "tag", 1}, std::tuple{"x4", "contact", 0}}) {
    ASSERT_TRUE(
        db().run("INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, "
                 "created_at) VALUES (?, ?, 'r', ?, 0)",
                 {SqlValue(id), SqlValue(table), SqlValue(resolved)}));
  }

  // Three messages count: m1 (accepted), m2 (review) and m5 (sent). m3 is deleted, m4 is in a
  // deleted thread and m6 names a thread that doesn't exist.
  EXPECT_EQ(call("mail_local_stats", json::object()),
            R"({"counts":{"attachments":1,"contacts":2,"domains":1,"messages":3,)"
            R"("newest":"2024-03-01T00:00:00.000Z","oldest":null,)"
            R"("profiles":1,"reviewSenders":1,"statuses":{"accepted":1,"review":1,"sent":1},)"
            R"("threads":2,"views":{"archive":0,"inbox":1,"pinned":1}},)"
            R"("sync":{"blocked":["contact","thread"],"lastSyncedAt":null,)"
            R"("pending":{"contact":2},"phase":"stopped"}})");

  auto index = db().query_one_values(
      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'message_stats'", {});
  // First the query must succeed, then it must have found a row: an empty result would mean there
  // is no index of that name.
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->has_value());
}

}  // namespace
}  // namespace vemo::local_mail
