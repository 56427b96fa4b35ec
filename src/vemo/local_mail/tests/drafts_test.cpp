// Drafts over a real store with the sync library's capture triggers: the draft and party
// input forms, the Message-ID test and threading headers, new threads, replies and edits
// (sealed, with participants and contacts made for new recipients), the refusals, and
// whether a draft has left the pending queue.
#include "src/vemo/local_mail/drafts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/vemo/local_mail/contacts.hpp"
#include "src/vemo/local_mail/tests/editing_fixture.hpp"
#include "tests/support/forwarding_sync_db.hpp"

namespace vemo::local_mail {
namespace {

using drafts::is_message_id;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

// The accepted form is one pair of angle brackets around text with exactly one "@" and something
// on both sides of it, in printable ASCII without spaces and at most 250 bytes long.
TEST(MessageId, Shapes) {
  // The longest accepted id: 1 for "<", 244 letters and 5 for "@b.c>" make 250. One more letter in
  // the table below tips it over.
  const std::string at250 = "<" + std::string(244, 'a') + "@b.c>";
  ASSERT_EQ(at250.size(), 250u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"<a@b>", true},
      {at250, true},
      {"<" + std::string(245, 'a') + "@b.c>", false},  // 251 bytes
      {"<a@b@c>", false},
      {"<@b>", false},
      {"<a@>", false},
      {"<a b@c>", false},
      {"<a@b c>", false},
      {"a@b>", false},
      {"<a@b", false},
      {"<a<x@b>", false},
      {"<a@b\x7f>", false},
      {"<\xC3\xA9@b>", false},
      {"<>", false},
      {"", false},
      {"<a.b+c!#$%&'*/=?^_`{|}~-@d.e>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_id(c.text), c.ok) << c.text;
}

TEST(ReplyThreading, ReferencesOfAReply) {
  const std::string a = "<a@x>", b = "<b@x>", c = "<c@x>", j = "<j@x y>";
  // Turns both optional fields into JSON, so that an absent value shows as null and cannot pass
  // for an empty text.
  auto refs = [](std::optional<std::string_view> id, std::string_view parent) {
    auto t = drafts::reply_threading(id, parent);
    return json{{"inReplyTo", t.in_reply_to ? json(*t.in_reply_to) : json(nullptr)},
                {"references", t.references ? json(*t.references) : json(nullptr)}};
  };
  // White space of any kind and length separates; invalid pieces and repeats drop out.
  EXPECT_EQ(refs(c, a + " \t\n" + "<j@x" + "\xE3\x80\x80" + b + "\xC2\x85 " + a),
            (json{{"inReplyTo", c}, {"references", a + " " + b + " " + c}}));
  // The parent already lists its own id, so it is not added a second time.
  EXPECT_EQ(refs(c, "  " + a + " " + c + " "),
            (json{{"inReplyTo", c}, {"references", a + " " + c}}));
  // An id without brackets fails is_message_id and is neither answered nor added, but the
  // references the parent carried are still passed on.
  EXPECT_EQ(refs("c@x", a + " " + b), (json{{"inReplyTo", nullptr}, {"references", a + " " + b}}));
  // With nothing usable both values are absent, not empty, so no blank header value arises.
  EXPECT_EQ(refs(std::nullopt, "junk"), (json{{"inReplyTo", nullptr}, {"references", nullptr}}));
  EXPECT_EQ(refs(c, ""), (json{{"inReplyTo", c}, {"references", c}}));
  (void)j;

  // 30 references and the parent's own id: the first, the last 18, and the parent's.
  std::string many;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back("<r" + std::to_string(i) + "@x>");
    // Leaves a space after the last id, which must not count as one more piece.
    many += ids.back() + " ";
  }
  std::string expected = ids[0];
  // 31 ids are cut to 20: r0, then r12 to r29, which are 18, then c. Keeping the first holds on to
  // the start of the conversation, and r1 to r11 drop out of the middle.
  for (int i = 12; i < 30; ++i) expected += " " + ids[i];
  expected += " " + c;
  auto t = drafts::reply_threading(c, many);
  EXPECT_EQ(t.references, expected);
  EXPECT_EQ(std::count(t.references->begin(), t.references->end(), ' '), 19);
}

// The parsed draft in a comparable form.
json summary(const drafts::Draft& d) {
  auto parties = [](const std::vector<drafts::Party>& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back({p.email, p.name ? json(*p.name) : json(nullptr)});
    return out;
  };
  // Null stands for an absent value, so an empty text such as "replyTo":"" stays visible as a
  // different result.
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  return json{{"id", opt(d.id)},
              {"replyTo", opt(d.reply_to)},
              {"from", d.from ? parties({*d.from})[0] : json(nullptr)},
              {"to", parties(d.to)},
              {"cc", parties(d.cc)},
              {"bcc", parties(d.bcc)},
              {"subject", opt(d.subject)},
              {"body", opt(d.body)}};
}

// Absent and null fields parse alike, and unknown keys are ignored. A subject may be a list,
// joined with spaces: "Re:" and "plans" give "Re: plans", and an empty list gives an empty text.
// Addresses keep their spaces at this stage; trimming them is left to the save.
TEST(DraftInput, FormsAndRefusals) {
  // A number, an object and a list with a non-text element all get this one message, with no hint
  // of which part was wrong.
  constexpr const char* kSubject = "data did not match any variant of untagged enum Subject";
  struct Case {
    const char* input;
    const char* result;  // the summary, or the refusal text
  } cases[] = {
      {R"({})",
       R"({"bcc":[],"body":null,"cc":[],"from":null,"id":null,"replyTo":null,"subject":null,"to":[]})"},
      {R"({"id":null,"replyTo":"","from":{"email":" a@x ","name":null,"extra":1},
           "to":[["b@x","Bee"],{"email":"c@x"}],"cc":null,"bcc":[["d@x",null]],
           "subject":["Re:","plans"],"body":" hi ","unknown":[1]})",
       R"({"bcc":[["d@x",null]],"body":" hi ","cc":[],"from":[" a@x ",null],"id":null,)"
       R"("replyTo":"","subject":"Re: plans","to":[["b@x","Bee"],["c@x",null]]})"},
      {R"({"subject":[]})",
       R"({"bcc":[],"body":null,"cc":[],"from":null,"id":null,"replyTo":null,"subject":"","to":[]})"},
      {R"({"subject":7})", kSubject},
      {R"({"subject":{"text":"x"}})", kSubject},
      {R"({"subject":["a",1]})", kSubject},
      {R"({"from":{"name":"A"}})", "invalid value for `from`: missing field `email`"},
      {R"({"from":{"email":null}})",
       "invalid value for `from`: invalid value for `email`: expected a string, found null"},
      {R"({"to":[{"email":"a@x","name":5}]})",
       "invalid value for `to`: invalid value for `name`: expected a string or null, found a "
       "number"},
      {R"({"cc":[["a@x"]]})",
       "invalid value for `cc`: invalid length 1, expected a party of two elements [email, name]"},
      {R"({"cc":[["a@x","A","B"]]})",
       "invalid value for `cc`: invalid length 3, expected a party of two elements [email, name]"},
      {R"({"bcc":[[1,null]]})", "invalid value for `bcc`: expected a string, found a number"},
      {R"({"to":"a@x"})",
       R"(invalid value for `to`: expected an array of parties, found the string "a@x")"},
      {R"({"to":["a@x"]})",
       R"(invalid value for `to`: expected a party (an object or [email, name]), found the string "a@x")"},
      {R"({"body":false})", "invalid value for `body`: expected a string or null, found a boolean"},
      {R"({"id":3})", "invalid value for `id`: expected a string or null, found a number"},
      {R"([])", "expected a draft object, found an array"},
  };
  for (const auto& c : cases) {
    auto parsed = drafts::parse_draft(json::parse(c.input));
    // The refusal text is bare here. The command puts the argument and command names in front of
    // it, as ANewDraftOpensAThreadOfItsSenderProfile checks.
    const std::string got = parsed ? summary(*parsed).dump() : parsed.error();
    EXPECT_EQ(got, c.result) << c.input;
  }
}

// The JSON texts below spell this id out, so the two must be changed together.
constexpr const char* kParent = "m-parent";

// The starting state is one conversation t1 of p1 with one accepted message to reply to, a second
// profile to send from, and one known contact. p1 is the primary profile, used when a draft names
// no sender.
class Drafts : public ::testing::Test {
 protected:
  Drafts() {
    store_.unlock();
    store_.profile("p1", "me@home.org", true);
    store_.profile("p2", "work@home.org");
    // The subject column holds sealed text, so the fixture has to seal "Lunch" for this row before
    // inserting it, and the tests read such columns back through opened.
    const testing::RowSealer t1(store_.ring(), 1, "t1");
    insert(db(), "thread",
           {{"thread_id", "t1"},
            {"thread_profile_id", "p1"},
            {"thread_subject", t1.seal("thread_subject", "Lunch")},
            {"thread_updated", "2020-01-01T00:00:00.000Z"}});
    // The references contain a tab, a line break, a broken id and a repeat, so a reply's header
    // shows whether they were cleaned up on the way through a save.
    insert(db(), "message",
           {{"message_id", kParent},
            {"message_thread_id", "t1"},
            {"message_status", "accepted"},
            {"message_message_id", "<c@x>"},
            {"message_references", "<a@x>\t<j@x y>  <b@x>\n<a@x>"}});
    // An existing contact whose stored address differs in case and spaces.
    insert(db(), "contact",
           {{"contact_id", "c-known"},
            {"contact_profile_id", "p1"},
            {"contact_email", " Known@X.org"},
            {"contact_created", "2020-01-01T00:00:00.000Z"}});
    // From here on the queue holds what a test itself changes, which the checks on pending rows
    // and on pushed drafts depend on.
    store_.clear_pending();
  }
  vemo_sync_sqlite::SqliteSyncDb& db() { return store_.db(); }
  json save(const json& draft) {
    return store_.call_json("mail_local_save_draft", {{"draft", draft}});
  }
  // Returns the reply as raw text, for the cases where "null" or an error is expected; save parses
  // the reply as a draft document.
  std::string save_text(const json& draft) {
    return store_.call("mail_local_save_draft", {{"draft", draft}});
  }
  // Ordering by rowid gives the order in which the rows were written, so the tests also pin the
  // sequence of sender, "to" and "cc".
  json participants(const std::string& message) {
    return store_.rows(
        "SELECT message_participant_role, message_participant_entity_type, "
        "message_participant_entity_id FROM message_participant WHERE "
        "message_participant_message_id = ? ORDER BY rowid",
        {message});
  }

  testing::EditingStore store_;
};

TEST_F(Drafts, AReplyThreadsUnderItsParentWithParticipantsAndContacts) {
  // The "from" is ignored for a reply.
  const json doc = save(json::parse(R"({"replyTo":"m-parent","from":{"email":"work@home.org"},
      "to":[{"email":" New@X.org ","name":"  "},["known@x.org","K"]],"cc":[["new@x.org","New"]],
      "bcc":[{"email":"  "}],"subject":["Re:","Lunch"],"body":"See you"})"));
  // These three values are generated on each save, so they are taken from the reply and put into
  // the expected document; everything else is compared exactly.
  const std::string id = doc["id"];
  const std::string created = doc["created"];
  const std::string header = doc["messageId"];
  // The sender is p1 although the draft named p2's address, because a reply takes the profile of
  // its thread. Addresses come back trimmed but keep their capitals, a name of spaces becomes
  // null, and the blank "bcc" entry is still answered even though it gets no participant.
  EXPECT_EQ(doc.dump(), json({{"attachments", json::array()},
                              {"bcc", {{{"email", ""}, {"name", nullptr}}}},
                              {"body", "See you"},
                              {"cc", {{{"email", "new@x.org"}, {"name", "New"}}}},
                              {"created", created},
                              {"from", {{"email", "me@home.org"}, {"id", "p1"}}},
                              {"id", id},
                              {"inReplyTo", "<c@x>"},
                              {"messageId", header},
                              {"status", "draft"},
                              {"subject", "Re: Lunch"},
                              {"threadId", "t1"},
                              {"to",
                               {{{"email", "New@X.org"}, {"name", nullptr}},
                                {{"email", "known@x.org"}, {"name", "K"}}}}})
                            .dump());
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(header.size(), 1 + 36 + 1 + std::string("tarnwick.quillory.co").size() + 1);
  EXPECT_TRUE(header.starts_with("<") && header.ends_with("@tarnwick.quillory.co>")) << header;
  // The header carries a 36-character part of its own and not the row's id, so one cannot be used
  // in place of the other.
  EXPECT_NE(header.substr(1, 36), id);

  // The parent's references lose the broken and the repeated pieces and gain the parent's own
  // Message-ID, which gives a, b, c. The creation time stored is the one answered.
  EXPECT_EQ(store_.rows("SELECT message_thread_id, message_status, message_new, "
                        "message_in_reply_to, message_references, message_created FROM message "
                        "WHERE message_id = ?",
                        {id}),
            json::array({{"t1", "draft", 0, "<c@x>", "<a@x> <b@x> <c@x>", created}}));
  EXPECT_EQ(store_.opened("message", "message_subject", id), "Re: Lunch");
  EXPECT_EQ(store_.opened("message", "message_body", id), "See you");
  // A reply leaves its thread's subject and time alone.
  EXPECT_EQ(store_.opened("thread", "thread_subject", "t1"), "Lunch");
  EXPECT_EQ(store_.scalar("SELECT thread_updated FROM thread WHERE thread_id = 't1'"),
            "2020-01-01T00:00:00.000Z");

  // One contact made for the new address (found again by the "cc"), with no status and its
  // queued change stamped 1; the known contact is reused; the empty address makes nothing.
  const std::string made = contacts::contact_id_for("p1", "new@x.org");
  EXPECT_EQ(participants(id), json::array({{"from", "profile", "p1"},
                                           {"to", "contact", made},
                                           {"to", "contact", "c-known"},
                                           {"cc", "contact", made}}));
  // The name stays NULL: the first entry for this address had a name of spaces, and the "New" of
  // the later "cc" entry does not fill it in. Unlike the create command, a save does not accept
  // the contact.
  EXPECT_EQ(store_.rows("SELECT contact_id, contact_email, contact_name, contact_status, "
                        "contact_status_date FROM contact ORDER BY contact_created"),
            json::array({{"c-known", " Known@X.org", nullptr, nullptr, nullptr},
                         {made, "new@x.org", nullptr, nullptr, nullptr}}));
  // Reusing the known contact writes nothing to it, so only the new one is queued.
  EXPECT_EQ(store_.rows("SELECT record_id, updated_at FROM vemosync_pending WHERE table_name = "
                        "'contact'"),
            json::array({{made, 1}}));
  EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", id}}), "false");

  // A parent that is not there: null, nothing written.
  const auto before = store_.scalar("SELECT COUNT(*) FROM message");
  EXPECT_EQ(save_text({{"replyTo", "nope"}, {"subject", "x"}}), "null");
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM message"), before);
}

TEST_F(Drafts, ANewDraftOpensAThreadOfItsSenderProfile) {
  // Empty texts for the id and for "replyTo" count as absent, which makes this a new draft in a
  // new thread and not an edit or a reply.
  const json doc = save({{"id", ""},
                         {"replyTo", ""},
                         {"from", {{"email", "\xC2\x85 work@home.org "}}},
                         {"subject", "Plans"}});
  const std::string thread = doc["threadId"];
  // The U+0085 in front of the sender address is trimmed here, although normalise_address keeps
  // that character as part of an address.
  EXPECT_EQ(doc["from"], (json{{"email", "work@home.org"}, {"id", "p2"}}));
  EXPECT_EQ(doc["inReplyTo"], nullptr);
  EXPECT_EQ(doc["body"], "");
  // The thread is created and updated at the draft's own creation time, and its flags are set to 0
  // instead of being left NULL.
  EXPECT_EQ(store_.rows("SELECT thread_profile_id, thread_created = thread_updated, thread_done, "
                        "thread_pinned, thread_new, thread_created FROM thread WHERE thread_id = ?",
                        {thread}),
            json::array({{"p2", 1, 0, 0, 0, doc["created"]}}));
  EXPECT_EQ(store_.opened("thread", "thread_subject", thread), "Plans");
  EXPECT_EQ(store_.rows("SELECT message_in_reply_to, message_references FROM message WHERE "
                        "message_id = ?",
                        {doc["id"].get<std::string>()}),
            json::array({{nullptr, nullptr}}));
  EXPECT_EQ(participants(doc["id"].get<std::string>()), json::array({{"from", "profile", "p2"}}));

  // No sender: the primary profile.
  EXPECT_EQ(save({{"subject", "x"}})["from"]["id"], "p1");
  // An address of spaces counts as no sender. A real address that matches no profile is refused
  // instead, as the next check shows.
  EXPECT_EQ(save({{"from", {{"email", " "}}}})["from"]["id"], "p1");

  // Refusals write nothing.
  const auto before =
      store_.rows("SELECT COUNT(*) FROM message UNION ALL SELECT COUNT(*) FROM thread");
  EXPECT_EQ(save_text({{"from", {{"email", "stranger@x.org"}}}}),
            "error: invalid input: Invalid sender profile");
  {
    // The keys are cleared under their mutex, and the inner scope gives it up before the next
    // command runs and looks for a key.
    std::lock_guard lock(store_.state().mail_keys_mu);
    store_.state().mail_keys.clear();
  }
  EXPECT_EQ(save_text({{"subject", "x"}}), "error: crypto error: no mail key on this device");
  // Puts the mail key back, so that the next refusal is due to the dropped trigger and not to the
  // missing key.
  store_.unlock();
  ASSERT_TRUE(db().execute("DROP TRIGGER vemosync_message_participant_update"));
  EXPECT_EQ(save_text({{"subject", "x"}}),
            "error: database error: local changes aren't synced yet");
  // Checked once after all three refusals: an unknown sender, a missing key and an untracked
  // participant table each leave both counts as they were.
  EXPECT_EQ(store_.rows("SELECT COUNT(*) FROM message UNION ALL SELECT COUNT(*) FROM thread"),
            before);
  EXPECT_EQ(store_.call("mail_local_save_draft", {{"draft", {{"subject", 1}}}}),
            "error: invalid args `draft` for command `mail_local_save_draft`: data did not match "
            "any variant of untagged enum Subject");
}

TEST_F(Drafts, AnEditReplacesTheDraftButNotWhatWasSent) {
  const json first = save(json::parse(
      R"({"replyTo":"m-parent","to":[["known@x.org",null]],"subject":"Old","body":"b1"})"));
  const std::string id = first["id"];
  json change = json::parse(R"({"from":{"email":"work@home.org"},"cc":[["other@x.org","O"]],
      "subject":"New subject","body":"b2"})");
  // The id is generated by the first save, so it cannot be part of the literal above.
  change["id"] = id;
  const json edited = save(change);
  // An edit leaves this key out of its reply altogether, while a new draft that answers nothing
  // gives it as null.
  EXPECT_FALSE(edited.contains("inReplyTo"));
  EXPECT_EQ(edited["messageId"], first["messageId"]);
  EXPECT_EQ(edited["created"], first["created"]);
  EXPECT_EQ(edited["from"], (json{{"email", "work@home.org"}, {"id", "p2"}}));
  EXPECT_EQ(edited["status"], "draft");
  EXPECT_EQ(store_.opened("message", "message_body", id), "b2");
  // An edit with a subject renames the whole conversation, which the first save of a reply does
  // not do. Naming another sender also moves the thread to that profile.
  EXPECT_EQ(store_.opened("thread", "thread_subject", "t1"), "New subject");
  EXPECT_EQ(store_.rows("SELECT thread_profile_id FROM thread WHERE thread_id = 't1'"),
            json::array({{"p2"}}));
  // The change says nothing about a parent, and the threading headers written by the first save
  // stay as they were.
  EXPECT_EQ(store_.rows("SELECT message_in_reply_to, message_references, message_updated IS NOT "
                        "NULL FROM message WHERE message_id = ?",
                        {id}),
            json::array({{"<c@x>", "<a@x> <b@x> <c@x>", 1}}));
  // The participants are replaced as a whole: the earlier "to" is gone because the change has
  // none. The new contact's id is derived from p2, the profile the thread has just moved to.
  EXPECT_EQ(participants(id),
            json::array({{"from", "profile", "p2"},
                         {"cc", "contact", contacts::contact_id_for("p2", "other@x.org")}}));

  // Without a subject or body: the message's are emptied, the conversation keeps its subject.
  ASSERT_TRUE(db().execute("UPDATE message SET message_status = 'error'"));
  const json bare = save({{"id", id}});
  // A draft in the "error" state can still be edited, and saving it does not set it back to
  // "draft".
  EXPECT_EQ(bare["status"], "error");
  EXPECT_EQ(bare["subject"], "");
  EXPECT_EQ(bare["from"]["id"], "p2");  // no sender named: the thread's profile stays
  EXPECT_EQ(store_.opened("message", "message_subject", id), "");
  EXPECT_EQ(store_.opened("thread", "thread_subject", "t1"), "New subject");

  EXPECT_EQ(save_text({{"id", id}, {"from", {{"email", "stranger@x.org"}}}}),
            "error: invalid input: Invalid sender profile");
  // Sent, deleted or missing: refused, nothing written.
  const json before = store_.rows("SELECT * FROM message ORDER BY message_id");
  // The second change sets the status back to "draft" before marking the row deleted, so that the
  // deletion alone must cause the refusal.
  for (const char* change :
       {"UPDATE message SET message_status = 'sent'",
        "UPDATE message SET message_status = 'draft', message_deleted = 'x'"}) {
    ASSERT_TRUE(db().execute(std::string(change) + " WHERE message_id = '" + id + "'"));
    // Taken after the change, since the change itself alters the row; what follows then measures
    // the refused save alone.
    const json now_rows = store_.rows("SELECT * FROM message ORDER BY message_id");
    EXPECT_EQ(save_text({{"id", id}, {"subject", "again"}}),
              "error: invalid input: This draft has been sent or deleted");
    EXPECT_EQ(store_.rows("SELECT * FROM message ORDER BY message_id"), now_rows);
  }
  // An unknown id is refused and does not open a new draft. An unknown parent is answered with
  // null instead.
  EXPECT_EQ(save_text({{"id", "nope"}}),
            "error: invalid input: This draft has been sent or deleted");
  EXPECT_EQ(store_.opened("thread", "thread_subject", "t1"), "New subject");
  (void)before;
}

// The shared store, with one statement run just before the next transaction takes the
// connection: a page applied by the sync engine between a save's read and its write.
class PageBeforeWrite : public tarnwick_test_support::ForwardingSyncDb {
 public:
  PageBeforeWrite(vemo_sync_core::SyncDb& inner, std::string page)
      : ForwardingSyncDb(inner), page_(std::move(page)) {}
  // The page runs before the transaction begins, so it stays in place when the save inside is
  // rolled back. Reads the save made earlier have already seen the old row. A page that fails ends
  // the call with its own error.
  vemo_sync_core::Result<void> with_transaction(vemo_sync_core::TransactionAction action) override {
    if (!page_.empty()) {
      auto applied = inner().execute(page_);
      if (!applied) return applied;
      // Clearing the text makes the page run once; later transactions go straight through.
      page_.clear();
    }
    return inner().with_transaction(std::move(action));
  }

 private:
  std::string page_;
};

// The save reads a draft that may still be edited, and the page marks it sent before the write
// begins. The refusal shows that the state is checked again inside the transaction; a check made
// only at the read would overwrite a sent message.
TEST_F(Drafts, AnEditRacedByASentPageIsRefused) {
  const json first =
      save(json::parse(R"({"replyTo":"m-parent","to":[["known@x.org",null]],"subject":"Mine"})"));
  const std::string id = first["id"];
  const json before = store_.rows("SELECT * FROM message ORDER BY message_id");
  const json parts = participants(id);
  PageBeforeWrite raced(
      db(), "UPDATE message SET message_status = 'sent' WHERE message_id = '" + id + "'");
  // Built by hand because the test has to pass its own database to save_draft, which the command
  // would not allow.
  drafts::Draft edit;
  edit.id = id;
  edit.subject = "Overwritten?";
  edit.body = "no";
  auto saved = drafts::save_draft(raced, store_.keys(), edit);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "invalid input: This draft has been sent or deleted");
  json after_page = before;
  for (auto& row : after_page) {
    // The positions follow the column order of SELECT *, so a column added to the table before
    // message_status shifts the 10.
    if (row[0] == id) row[10] = "sent";  // message_status, as the page left it
  }
  EXPECT_EQ(store_.rows("SELECT * FROM message ORDER BY message_id"), after_page);
  // The edit names no recipients, so had it gone through, the "to" row would be missing here.
  EXPECT_EQ(participants(id), parts);
  EXPECT_EQ(store_.opened("thread", "thread_subject", "t1"), "Lunch");
}

TEST_F(Drafts, RecipientContactsUnderTakenOrRevivedIds) {
  // The derived id of one address held by a live contact with another address: a random id,
  // and its queued change stamped 1.
  const std::string taken = contacts::contact_id_for("p1", "moved@x.org");
  insert(db(), "contact",
         {{"contact_id", taken}, {"contact_profile_id", "p1"}, {"contact_email", "else@x.org"}});
  // The derived id of another held by a deleted contact whose deletion still waits: revived
  // under that id, its queued time left as the trigger gave it.
  const std::string revived = contacts::contact_id_for("p1", "back@x.org");
  insert(db(), "contact",
         {{"contact_id", revived},
          {"contact_profile_id", "p1"},
          {"contact_email", "back@x.org"},
          {"contact_deleted", "2020-01-01T00:00:00.000Z"}});
  store_.clear_pending();
  // With the queue just cleared, this puts an entry for the deleted contact into it before the
  // save, with a time given by the trigger. The save must not restamp that entry when it revives
  // the row.
  ASSERT_TRUE(db().execute("UPDATE contact SET contact_notes = 'queued' WHERE contact_id = '" +
                           revived + "'"));
  const json doc = save(json::parse(R"({"to":[["moved@x.org",null],["back@x.org","B"]]})"));
  const json parts = participants(doc["id"].get<std::string>());
  ASSERT_EQ(parts.size(), 3u);
  const std::string random = parts[1][2];
  EXPECT_EQ(random.size(), 36u);
  EXPECT_EQ(parts[2][2], revived);
  EXPECT_EQ(store_.scalar("SELECT contact_deleted FROM contact WHERE contact_id = ?", {revived}),
            nullptr);
  EXPECT_EQ(store_.scalar("SELECT updated_at FROM vemosync_pending WHERE record_id = ?", {random}),
            1);
  EXPECT_NE(store_.scalar("SELECT updated_at FROM vemosync_pending WHERE record_id = ?", {revived}),
            1);
}

TEST_F(Drafts, PushedOnlyWhenNothingOfItWaits) {
  const json doc = save({{"subject", "x"}});
  const std::string id = doc["id"];
  EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", id}}), "false");
  // Leaves only the thread's entry in the queue. The message cannot count as pushed while the
  // thread it belongs to still waits.
  ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending WHERE table_name <> 'thread'"));
  EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", id}}), "false");  // its thread waits
  store_.clear_pending();
  EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", id}}), "true");

  // A draft to the known contact, and another draft to someone else: only what belongs to a
  // draft's own send holds it back.
  const std::string to_known =
      save({{"subject", "k"}, {"to", json::array({json::array({"known@x.org", nullptr})})}})["id"]
          .get<std::string>();
  const std::string other =
      save({{"subject", "o"}, {"to", json::array({json::array({"other@x.org", nullptr})})}})["id"]
          .get<std::string>();
  const std::string other_contact = contacts::contact_id_for("p1", "other@x.org");
  // The id is read now because the last case deletes the row. The role picks out a single row,
  // since this draft has one recipient.
  const std::string removed_part =
      store_
          .scalar(
              "SELECT message_participant_id FROM message_participant WHERE "
              "message_participant_message_id = ? AND message_participant_role = 'to'",
              {other})
          .get<std::string>();
  // The three flags are the expected answers for the drafts id, to_known and other. The order of
  // the cases matters: the last one deletes the participant row that the one before it updates.
  struct Case {
    const char* what;
    std::string change;  // SQL run on a cleared queue
    bool id_pushed, to_known_pushed, other_pushed;
  } cases[] = {
      {"nothing waits", "UPDATE contact SET contact_notes = contact_notes WHERE 0", true, true,
       true},
      {"a contact no draft names (say, held by a conflict)",
       "UPDATE contact SET contact_notes = 'n' WHERE contact_id = 'c-unrelated'", true, true, true},
      {"the known contact", "UPDATE contact SET contact_notes = 'n' WHERE contact_id = 'c-known'",
       true, false, true},
      {"the other draft's new contact",
       "UPDATE contact SET contact_notes = 'n' WHERE contact_id = '" + other_contact + "'", true,
       true, false},
      {"a participant row of the other draft",
       "UPDATE message_participant SET message_participant_role = 'cc' WHERE "
       "message_participant_id = '" +
           removed_part + "'",
       true, true, false},
      {"a removed participant row of the other draft",
       "DELETE FROM message_participant WHERE message_participant_id = '" + removed_part + "'",
       true, true, false},
  };
  insert(db(), "contact",
         {{"contact_id", "c-unrelated"},
          {"contact_profile_id", "p1"},
          {"contact_email", "unrelated@x.org"}});
  // Clearing the queue for each case leaves the case's own change as the one thing that can wait.
  // The deleted participant row still has to hold back its draft, although the table no longer
  // links the two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.clear_pending();
    ASSERT_TRUE(db().execute(c.change));
    EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", id}}), c.id_pushed ? "true" : "false");
    EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", to_known}}),
              c.to_known_pushed ? "true" : "false");
    EXPECT_EQ(store_.call("mail_local_draft_pushed", {{"id", other}}),
              c.other_pushed ? "true" : "false");
  }

  // Before the first sync there is no queue: pushed.
  testing::EditingStore fresh(false);
  fresh.unlock();
  // "any" names no message in this store, and the answer is still true: without a queue nothing
  // can be waiting.
  EXPECT_EQ(fresh.call("mail_local_draft_pushed", {{"id", "any"}}), "true");
}

}  // namespace
}  // namespace vemo::local_mail
