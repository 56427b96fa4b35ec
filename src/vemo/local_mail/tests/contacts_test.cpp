// Contacts over a real store with the sync library's capture triggers: the address forms
// and derived ids, finding, creating, changing and listing contacts, and accepting a sender,
// which releases its held mail into the inbox in the same transaction.
#include "src/vemo/local_mail/contacts.hpp"

#include <gtest/gtest.h>

#include "src/vemo/local_mail/tests/editing_fixture.hpp"

namespace vemo::local_mail {
namespace {

using contacts::NewContact;
using nlohmann::json;
using testing::insert;

// The reply a writing command gives when a table it depends on has lost a capture trigger.
// ArgumentErrorsAndRefusals provokes it by dropping one.
constexpr const char* kNotSynced = "error: database error: local changes aren't synced yet";

// The trim takes ASCII white space and multi-byte Unicode spaces from both ends. One input is
// split into two literals because a hex escape swallows any hex digit after it: written as one,
// the b of "bob" would join the last escape.
TEST(ContactAddress, TrimNormaliseAndDerivedIds) {
  struct Case {
    std::string address;
    std::string normalised;
  } cases[] = {
      {"  ABC ", "abc"},
      {"\t\n\v\f\r Bob@X.org\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8", "bob@x.org"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xEF\xBB\xBF"
       "bob@x.org",
       "bob@x.org"},
      // U+0085 is not in the address trim: it stays part of the address.
      {"bob@x.org\xC2\x85", "bob@x.org\xC2\x85"},
      // Only ASCII letters fold.
      {"\xC3\x89MILE@X.ORG", "\xC3\x89mile@x.org"},
      {" \xC3\xA9mile@x.org", "\xC3\xA9mile@x.org"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts::normalise_address(c.address), c.normalised);

  // Independent values (SHA-256 of profile id, 0x00, normalised address).
  EXPECT_EQ(contacts::contact_id_for("p", "abc"), "c_dcdfda0e530c7b2a2ed67b25f0c55f44");
  // The address is normalised inside contact_id_for, so both spellings give one id and callers may
  // pass what the user typed. An id is "c_" and 32 hex digits, half the length of a SHA-256 digest
  // in hex.
  EXPECT_EQ(contacts::contact_id_for("p", "  ABC "), "c_dcdfda0e530c7b2a2ed67b25f0c55f44");
  EXPECT_EQ(contacts::contact_id_for("", ""), "c_6e340b9cffb37a989ca544e6bb780a2c");
  EXPECT_EQ(contacts::contact_id_for("p", "Bob@x.org\xC2\x85"),
            "c_fa88375489db314ae8f89ca4e10ff8d5");
  // The profile id is hashed as given.
  EXPECT_NE(contacts::contact_id_for(" p", "abc"), contacts::contact_id_for("p", "abc"));
  // Non-ASCII letters are not folded, so two addresses that differ only in the case of such a
  // letter derive two different ids.
  EXPECT_NE(contacts::contact_id_for("p", "\xC3\x89mile@x.org"),
            contacts::contact_id_for("p", "\xC3\xA9mile@x.org"));
}

// The helpers write rows straight into the tables, past the commands, so a test can set up states
// such as a deleted contact or an address that is not normalised. Tests that count queued changes
// call clear_pending after this setup.
class Contacts : public ::testing::Test {
 protected:
  Contacts() {
    store_.unlock();
    store_.profile("p1", "me@home.org");
    store_.profile("p2", "work@home.org");
  }
  // The json parameters let nullptr stand for SQL NULL, which for a status differs from any text.
  // The status date is fixed at the start of 2020, so a test can tell whether a command stamped a
  // new one.
  void contact(const std::string& id, const std::string& profile, const json& email,
               const json& status, const std::string& created, bool deleted = false,
               const json& name = nullptr) {
    auto value = [](const json& j) {
      return j.is_null() ? vemo_sync_core::SqlValue::null()
                         : vemo_sync_core::SqlValue(j.get<std::string>());
    };
    insert(store_.db(), "contact",
           {{"contact_id", id},
            {"contact_profile_id", profile},
            {"contact_email", value(email)},
            {"contact_name", value(name)},
            {"contact_status", value(status)},
            {"contact_status_date", "2020-01-01T00:00:00.000Z"},
            {"contact_created", created},
            {"contact_deleted", deleted ? vemo_sync_core::SqlValue("2021-01-01T00:00:00.000Z")
                                        : vemo_sync_core::SqlValue::null()}});
  }
  // A held message from a contact, in a thread of its own that the inbox would list.
  void held(const std::string& id, const std::string& contact_id,
            const std::string& status = "review") {
    // The thread is always one of p1, whatever profile the contact belongs to. Its id is "t-" and
    // the message id, so m1 sits in t-m1, which the inbox check relies on.
    insert(store_.db(), "thread",
           {{"thread_id", "t-" + id},
            {"thread_profile_id", "p1"},
            {"thread_updated", "2999-01-01T00:00:00.000Z"}});
    insert(store_.db(), "message",
           {{"message_id", id}, {"message_thread_id", "t-" + id}, {"message_status", status}});
    // This row is the one link between message and contact: the message itself names no sender.
    // Releasing held mail has to go through it.
    insert(store_.db(), "message_participant",
           {{"message_participant_id", "mp-" + id},
            {"message_participant_message_id", id},
            {"message_participant_entity_id", contact_id},
            {"message_participant_entity_type", "contact"},
            {"message_participant_role", "from"}});
  }
  json status_of(const std::string& message) {
    return store_.scalar("SELECT message_status FROM message WHERE message_id = ?", {message});
  }

  testing::EditingStore store_;
};

// The two sides of the comparison are not treated alike. The address passed in gets the full
// normalisation, while the stored one is trimmed by SQLite, so a stored address with a leading tab
// is not found even by its clean form.
TEST_F(Contacts, FindContactComparesTheNormalisedAddress) {
  // Three rows share one address in different spellings. Two have the same creation time and are
  // inserted with the larger id first, so insertion order cannot produce the expected answer by
  // accident.
  contact("old", "p1", " Bob@X.org ", "accepted", "2020-01-01");
  contact("b-same-time", "p1", "bob@x.org", nullptr, "2020-01-02");
  contact("a-same-time", "p1", "BOB@x.org", nullptr, "2020-01-02");
  contact("tab", "p1", "\ttab@x.org", nullptr, "2020-01-01");
  contact("gone", "p1", "gone@x.org", "accepted", "2020-01-01", true);
  contact("other", "p2", "only2@x.org", "accepted", "2020-01-01");
  auto& db = store_.db();
  auto find = [&](const char* profile, const char* address) {
    auto r = contacts::find_contact(db, profile, address);
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->value_or("<none>");
  };
  EXPECT_EQ(find("p1", "\xE3\x80\x80 bob@x.ORG\t"), "old");
  ASSERT_TRUE(db.execute("DELETE FROM contact WHERE contact_id = 'old'"));
  EXPECT_EQ(find("p1", "bob@x.org"), "a-same-time");  // the oldest, then the smaller id
  EXPECT_EQ(find("p1", "tab@x.org"), "<none>");       // SQLite's TRIM removes spaces only
  EXPECT_EQ(find("p1", "gone@x.org"), "<none>");
  EXPECT_EQ(find("p1", "only2@x.org"), "<none>");
  EXPECT_EQ(find("p2", "only2@x.org"), "other");
}

// Creating has four outcomes. A live contact with the address is accepted under its own id;
// otherwise the derived id decides: unused, it is inserted; held by a deleted row, that row is
// revived; held by a live contact with another address, a random id is used.
TEST_F(Contacts, CreateContactInsertsRevivesOrAcceptsTheLiveOne) {
  const std::string derived = contacts::contact_id_for("p1", "new@x.org");
  // A new contact: normalised address, empty notes as NULL, accepted now.
  auto made = store_.call_json(
      "mail_local_create_contact",
      {{"contact",
        {{"profile_id", "p1"}, {"email", " New@X.org "}, {"name", "New"}, {"notes", ""}}}});
  EXPECT_EQ(made["id"], derived);
  EXPECT_EQ(made["email"], "new@x.org");
  EXPECT_EQ(made["name"], "New");
  EXPECT_EQ(made["notes"], nullptr);
  EXPECT_EQ(made["profileEmail"], "me@home.org");
  EXPECT_EQ(made["status"], "accepted");
  // 24 is the length of a time such as 2020-01-01T00:00:00.000Z: 10 for the date, 1 for the T, 12
  // for the time and 1 for the Z.
  EXPECT_EQ(made["date"].get<std::string>().size(), 24u);
  // SQLite answers 1 only if both columns are set and equal, so this also shows that neither is
  // NULL.
  EXPECT_EQ(store_.rows("SELECT contact_created = contact_status_date FROM contact WHERE "
                        "contact_id = ?",
                        {derived}),
            json::parse("[[1]]"));
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_pending WHERE table_name = 'contact' AND "
                          "record_id = ?",
                          {derived}),
            1);

  // A live contact of that address: its name stays, its empty notes fill, it is accepted,
  // and the sender's held mail is released. A status of "Accepted" is not "accepted": the
  // date moves.
  contact("live", "p1", "Held@x.org", "Accepted", "2019-01-01", false, "Kept");
  // Two messages from one sender that differ in status: the release must move the one in "review"
  // and leave the rejected one alone.
  held("m-held", "live");
  held("m-rejected", "live", "rejected");
  auto accepted = store_.call_json(
      "mail_local_create_contact",
      {{"contact",
        {{"profile_id", "p1"}, {"email", "held@X.org"}, {"name", "Other"}, {"notes", "n"}}}});
  EXPECT_EQ(accepted["id"], "live");
  EXPECT_EQ(accepted["name"], "Kept");
  EXPECT_EQ(accepted["notes"], "n");
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_NE(accepted["date"], "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(status_of("m-held"), "accepted");
  EXPECT_EQ(status_of("m-rejected"), "rejected");
  // Already accepted: the date stays.
  auto again = store_.call_json("mail_local_create_contact",
                                {{"contact", {{"profile_id", "p1"}, {"email", "held@x.org"}}}});
  EXPECT_EQ(again["date"], accepted["date"]);

  // A deleted row under the derived id is revived with its creation time; held mail of a
  // deleted contact is not released by creating one.
  const std::string revived = contacts::contact_id_for("p1", "back@x.org");
  contact(revived, "p1", "back@x.org", "blocked", "2018-01-01", true);
  held("m-back", revived);
  auto back = store_.call_json("mail_local_create_contact",
                               {{"contact", {{"profile_id", "p1"}, {"email", "back@x.org"}}}});
  EXPECT_EQ(back["id"], revived);
  // The revived row keeps its 2018 creation time and loses both its deletion mark and its
  // "blocked" status.
  EXPECT_EQ(store_.rows("SELECT contact_created, contact_deleted, contact_status FROM contact "
                        "WHERE contact_id = ?",
                        {revived}),
            json::parse(R"([["2018-01-01", null, "accepted"]])"));
  // Accepting a sender differs here: it does release the mail of a deleted contact, as m2 shows in
  // AcceptSenderReleasesHeldMailIntoTheInbox.
  EXPECT_EQ(status_of("m-back"), "review");

  // The derived id held by a live contact whose address changed since: a random id.
  const std::string taken = contacts::contact_id_for("p1", "moved@x.org");
  // The address search misses this contact because its address is another one, yet it occupies the
  // derived id. Writing under that id would hit an unrelated live contact.
  contact(taken, "p1", "elsewhere@x.org", nullptr, "2018-01-01");
  auto moved = store_.call_json("mail_local_create_contact",
                                {{"contact", {{"profile_id", "p1"}, {"email", "moved@x.org"}}}});
  // A random id has 36 characters and a derived one 34 ("c_" and 32 digits), so the length tells
  // them apart.
  EXPECT_EQ(moved["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(store_.scalar("SELECT contact_email FROM contact WHERE contact_id = ?", {taken}),
            "elsewhere@x.org");

  // No such profile: null, nothing written.
  const auto before = store_.scalar("SELECT COUNT(*) FROM contact");
  EXPECT_EQ(store_.call("mail_local_create_contact",
                        {{"contact", {{"profile_id", "nobody"}, {"email", "a@x.org"}}}}),
            "null");
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM contact"), before);
}

TEST_F(Contacts, AcceptSenderReleasesHeldMailIntoTheInbox) {
  // The three contacts share an address once it is normalised. They differ in what should matter:
  // c1 is live, c1-old is deleted and blocked, and c-other belongs to another profile.
  contact("c1", "p1", "Sender@x.org ", nullptr, "2020-01-01");
  contact("c1-old", "p1", "sender@x.org", "blocked", "2019-01-01", true);
  contact("c-other", "p2", "sender@x.org", nullptr, "2020-01-01");
  held("m1", "c1");
  held("m2", "c1-old");
  held("m3", "c1", "rejected");
  held("m4", "c-other");
  // Drops what the setup may have queued, so the count of pending messages below covers the
  // release alone.
  store_.clear_pending();
  EXPECT_EQ(store_.call("mail_local_thread_count", {{"view", "inbox"}}), "0");

  EXPECT_EQ(
      store_.call("mail_local_accept_sender", {{"profile_id", "p1"}, {"email", " SENDER@x.org"}}),
      "true");
  // m4 stays held although its thread belongs to p1: the profile of the sender's contact decides,
  // not that of the thread.
  EXPECT_EQ(store_.rows("SELECT message_id, message_status FROM message ORDER BY message_id"),
            json::parse(R"([["m1","accepted"],["m2","accepted"],["m3","rejected"],
                            ["m4","review"]])"));
  // Every contact row of the profile with the address, the deleted one too (it stays deleted).
  EXPECT_EQ(store_.rows("SELECT contact_id, contact_status, contact_deleted IS NOT NULL FROM "
                        "contact ORDER BY contact_id"),
            json::parse(R"([["c-other",null,0],["c1","accepted",0],["c1-old","accepted",1]])"));
  auto listed = store_.call_json("mail_local_threads", {{"view", "inbox"}});
  // The rejected m3 and the held m4 stay out of the inbox. The two listed threads have the same
  // updated time, so the order checked is the one used for a tie.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "t-m1");
  EXPECT_EQ(listed[1]["id"], "t-m2");
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_pending WHERE table_name = 'message'"), 2);

  // Accepting again answers true; an address without contacts answers false.
  EXPECT_EQ(
      store_.call("mail_local_accept_sender", {{"profile_id", "p1"}, {"email", "sender@x.org"}}),
      "true");
  EXPECT_EQ(store_.call("mail_local_accept_sender", {{"profile_id", "p1"}, {"email", "no@x.org"}}),
            "false");
}

TEST_F(Contacts, AcceptingAndReleasingCommitTogether) {
  contact("c1", "p1", "s@x.org", nullptr, "2020-01-01");
  held("m1", "c1");
  // Releasing fails: the acceptance is rolled back with it.
  ASSERT_TRUE(store_.db().execute(
      "CREATE TRIGGER refuse_release BEFORE UPDATE OF message_status ON message "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  EXPECT_EQ(store_.call("mail_local_accept_sender", {{"profile_id", "p1"}, {"email", "s@x.org"}}),
            "error: database error: Database error: disk says no");
  EXPECT_EQ(store_.scalar("SELECT contact_status FROM contact"), nullptr);
  // Creating finds the live c1 by its address and so also accepts and releases. It must undo the
  // acceptance in the same way when the release fails.
  EXPECT_EQ(store_.call("mail_local_create_contact",
                        {{"contact", {{"profile_id", "p1"}, {"email", "s@x.org"}}}}),
            "error: database error: Database error: disk says no");
  EXPECT_EQ(store_.scalar("SELECT contact_status FROM contact"), nullptr);
  EXPECT_EQ(status_of("m1"), "review");
}

TEST_F(Contacts, UpdateContactAppliesThreeStateChanges) {
  contact("c1", "p1", "a@x.org", "accepted", "2020-01-01", false, "Ann");
  store_.clear_pending();
  const auto update = [&](const json& changes) {
    return store_.call("mail_local_update_contact", {{"id", "c1"}, {"changes", changes}});
  };
  // Empty changes: nothing written, the contact answered.
  const std::string unchanged = update(json::object());
  // Compared as text, which pins the key order and shows that unset notes are answered as null,
  // not left out.
  EXPECT_EQ(unchanged,
            R"({"date":"2020-01-01T00:00:00.000Z","email":"a@x.org","id":"c1","name":"Ann",)"
            R"("notes":null,"profileEmail":"me@home.org","profileId":"p1","status":"accepted"})");
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_pending WHERE record_id = 'c1'"), 0);
  // A text is stored as sent, null clears, absent leaves.
  auto changed = json::parse(update({{"email", " B@X.org "}, {"name", nullptr}, {"extra", 1}}));
  // Unlike creating, an update does not normalise the address. The id stays c1 as well, which is
  // how a contact can come to hold an id derived from an address it no longer has. The unknown key
  // "extra" is ignored.
  EXPECT_EQ(changed["email"], " B@X.org ");
  EXPECT_EQ(changed["name"], nullptr);
  EXPECT_EQ(changed["status"], "accepted");
  auto notes = json::parse(update({{"notes", ""}, {"email", nullptr}}));
  // An empty text stays empty here, whereas creating turns empty notes into NULL.
  EXPECT_EQ(notes["notes"], "");
  EXPECT_EQ(notes["email"], nullptr);
  EXPECT_EQ(
      store_.call("mail_local_update_contact", {{"id", "nope"}, {"changes", {{"name", "x"}}}}),
      "null");
  // A deleted contact is changed and answered.
  contact("gone", "p1", "g@x.org", "accepted", "2020-01-01", true);
  EXPECT_EQ(json::parse(store_.call("mail_local_update_contact",
                                    {{"id", "gone"}, {"changes", {{"name", "G"}}}}))["name"],
            "G");
}

TEST_F(Contacts, ListingShowsLiveAcceptedContactsWithAProfileRow) {
  store_.profile("p-gone", "old@home.org");
  ASSERT_TRUE(store_.db().execute(
      "UPDATE profile SET profile_deleted = '2020-01-01' WHERE profile_id = 'p-gone'"));
  // Inserted out of order on purpose: the list must give the 2019 contact first, then a before b,
  // which share a creation time.
  contact("b", "p1", "b@x.org", "accepted", "2020-01-01");
  contact("a", "p1", "a@x.org", "accepted", "2020-01-01");
  contact("first", "p-gone", "f@x.org", "accepted", "2019-01-01");
  contact("deleted", "p1", "d@x.org", "accepted", "2018-01-01", true);
  contact("capital", "p1", "c@x.org", "Accepted", "2018-01-01");
  contact("pending", "p1", "p@x.org", nullptr, "2018-01-01");
  // This profile has no row at all, so there is no profile address to answer and the contact is
  // left out. A deleted profile still has its row and serves, as "first" shows.
  contact("orphan", "p-missing", "o@x.org", "accepted", "2018-01-01");
  auto list = store_.call_json("mail_local_contacts", json::object());
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "a", "b"}));
  EXPECT_EQ(list[0]["profileEmail"], "old@home.org");
}

TEST_F(Contacts, ArgumentErrorsAndRefusals) {
  // The replies name the argument, the command and the reason. This test stores no contact, so the
  // refusals for c1 come from the arguments and not from a lookup.
  struct Case {
    const char* command;
    json args;
    const char* reply;
  } cases[] = {
      {"mail_local_create_contact",
       {{"contact", {{"profile_id", "p1"}}}},
       "error: invalid args `contact` for command `mail_local_create_contact`: missing field "
       "`email`"},
      {"mail_local_create_contact",
       {{"contact", {{"profile_id", nullptr}, {"email", "a@x.org"}}}},
       "error: invalid args `contact` for command `mail_local_create_contact`: invalid value for "
       "`profile_id`: expected a string, found null"},
      {"mail_local_create_contact",
       {{"contact", {{"profile_id", "p1"}, {"email", "a@x.org"}, {"notes", 3}}}},
       "error: invalid args `contact` for command `mail_local_create_contact`: invalid value for "
       "`notes`: expected a string or null, found a number"},
      {"mail_local_update_contact",
       {{"id", "c1"}, {"changes", {{"email", true}}}},
       "error: invalid args `changes` for command `mail_local_update_contact`: invalid value for "
       "`email`: expected a string or null, found a boolean"},
      {"mail_local_update_contact",
       {{"id", "c1"}},
       "error: invalid args `changes` for command `mail_local_update_contact`: command "
       "mail_local_update_contact missing required key changes"},
      {"mail_local_accept_sender",
       {{"profile_id", "p1"}},
       "error: invalid args `email` for command `mail_local_accept_sender`: command "
       "mail_local_accept_sender missing required key email"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.call(c.command, c.args), c.reply) << c.args.dump();

  // Contacts tracked, messages not: the list works, the writers refuse and write nothing.
  ASSERT_TRUE(store_.db().execute("DROP TRIGGER vemosync_message_update"));
  // Accepting changes contacts and messages in one transaction, so the writers need both tables
  // tracked. The list reads contacts and goes on working.
  EXPECT_EQ(store_.call("mail_local_contacts", json::object()), "[]");
  EXPECT_EQ(store_.call("mail_local_create_contact",
                        {{"contact", {{"profile_id", "p1"}, {"email", "a@x.org"}}}}),
            kNotSynced);
  // c1 does not exist and the changes are empty, yet the answer is the refusal and not null:
  // tracking is checked before the contact is looked up.
  EXPECT_EQ(store_.call("mail_local_update_contact", {{"id", "c1"}, {"changes", json::object()}}),
            kNotSynced);
  EXPECT_EQ(store_.call("mail_local_accept_sender", {{"profile_id", "p1"}, {"email", "a@x.org"}}),
            kNotSynced);
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM contact"), 0);
  // Contacts untracked: the list answers null.
  ASSERT_TRUE(store_.db().execute("DROP TRIGGER vemosync_contact_update"));
  // Null keeps "this store cannot answer" apart from "[]", which means there are no contacts to
  // list.
  EXPECT_EQ(store_.call("mail_local_contacts", json::object()), "null");
  // Locked: refused before the store is touched.
  store_.state().lock();
  // The contact trigger is still missing, so an unlocked store would answer null. Getting the
  // locked error shows that the lock is checked first.
  EXPECT_EQ(store_.call("mail_local_contacts", json::object()),
            "error: locked: master key not in memory");
}

}  // namespace
}  // namespace vemo::local_mail
