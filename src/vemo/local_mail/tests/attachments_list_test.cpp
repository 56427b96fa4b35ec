// The attachment library through the in-process shell host over a seeded store: filtering by
// words and kind, the name order with unreadable entries last, paging held to the last page,
// one entry per attachment under its newest message; and the kind rules as one table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/attachment_kind.hpp"
#include "src/vemo/local_mail/file_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

// Each row runs through the two steps in turn. "text/csv" settles the kind although the name ends
// in .doc, while "application/zip" leaves it open, so "report.docx" is a document and "bundle"
// falls back to an archive.
TEST(AttachmentKind, ByMimeEssenceThenExtension) {
  using attachment_kind::Kind;
  struct Case {
    std::optional<std::string> mime;
    std::string name;
    Kind kind;
  } cases[] = {
      {"application/pdf", "x.bin", Kind::Pdf},
      {" Image/PNG ; charset=binary", "x.bin", Kind::Image},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "", Kind::Spreadsheet},
      {"text/csv", "a.doc", Kind::Spreadsheet},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "",
       Kind::Document},
      {"application/msword", "a.png", Kind::Document},
      {"application/x-7z-compressed", "a.pdf", Kind::Archive},
      {"application/zip", "report.docx", Kind::Document},  // a listed extension decides first
      {"application/zip", "bundle", Kind::Archive},
      {"application/x-zip-compressed", "bundle.bin", Kind::Archive},
      {"text/plain", "table.csv", Kind::Spreadsheet},
      {"text/plain", "notes", Kind::Document},
      {"application/octet-stream", "photo.JPEG", Kind::Image},
      {"application/octet-stream", "photo.jpeg ", Kind::Image},  // trimmed first
      {"application/octet-stream", "archive.tar.GZ", Kind::Archive},
      {"application/octet-stream", "noext.", Kind::Other},
      {"application/octet-stream", "", Kind::Other},
      {std::nullopt, "slides.key", Kind::Document},
      {std::nullopt, "data.numbers", Kind::Spreadsheet},
      {std::nullopt, "readme", Kind::Other},
      {"", "x.pdf", Kind::Pdf},  // an empty type settles nothing
  };
  for (const auto& c : cases) {
    // Keeps a missing type apart from an empty one; the view points into the row, which outlives
    // it.
    std::optional<std::string_view> mime;
    if (c.mime) mime = *c.mime;
    // The name is looked at only when the type alone gives no answer, so the order of these two
    // calls is part of what is tested.
    auto kind = attachment_kind::settled_by_mime(mime);
    if (!kind) kind = attachment_kind::unsettled_kind(mime, c.name);
    // Comparing the names of the kinds makes a mismatch readable in the test output.
    EXPECT_EQ(attachment_kind::name(*kind), attachment_kind::name(c.kind))
        << c.mime.value_or("(none)") << " " << c.name;
  }
  // Parameters after the semicolon go, then white space and upper case.
  EXPECT_EQ(attachment_kind::essence("  Text/HTML ; charset=utf-8"), "text/html");
}

// Runs a real app state behind the test host, with a store the tests fill by hand. The helpers
// below insert rows directly, and list() reads them back through the command, as a client would.
class AttachmentLibrary : public ::testing::Test {
 protected:
  AttachmentLibrary() {
    auto made = vemo::init(host_.root() / "data");
    // A constructor can't use the fatal gtest assertions, so a failed set-up throws instead.
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    // The host and the fixture share this state, so rows inserted through state_->db are the ones
    // the command reads.
    host_.app().manage(state_);
    testing::create_mail_tables(*state_->db);
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    // mail_keys is guarded by this mutex, which is held until the constructor ends. The ring can
    // seal for versions 1, 7 and 9, but the app gets only the first two, and that is how tests
    // make unreadable rows.
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1, 7});  // 9 stays closed
  }

  // Sends one request and waits for its reply, for at most a minute so that a stuck command fails
  // the test instead of hanging it. An error comes back as a JSON string beginning "error: ",
  // which lets a test check its text; looking up a key such as "total" in that string throws.
  json list(json args) {
    auto f = host_.invoke("mail_local_attachments", std::move(args));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("no reply");
    }
    Reply r = f.get();
    if (r.kind != Reply::Kind::Json) return "error: " + r.error;
    return r.value;
  }
  // Keeps the order of the reply, so comparing with a list checks the sorting as well as the
  // content.
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.at("rows")) out.push_back(row.at("attachmentId"));
    return out;
  }

  // `version` picks the key the subject is sealed for; with 9 the app can't open it. The thread
  // belongs to profile p1, which a test has to insert itself.
  void thread(const std::string& id, const std::string& subject, std::uint32_t version,
              const std::string& updated, int done = 0, int pinned = 0) {
    const testing::RowSealer s(ring_, version, id);
    insert(*state_->db, "thread",
           {{"thread_id", id},
            {"thread_subject", s.seal("thread_subject", subject)},
            {"thread_profile_id", "p1"},
            {"thread_updated", updated},
            {"thread_done", done},
            {"thread_pinned", pinned}});
  }
  // `from` is the id of a contact or a profile, and the sender's name and address in the reply
  // come from that row.
  void message(const std::string& id, const std::string& thread, const std::string& status,
               const std::string& sent, const std::string& from) {
    insert(*state_->db, "message",
           {{"message_id", id},
            {"message_thread_id", thread},
            {"message_status", status},
            {"message_sent", sent}});
    insert(*state_->db, "message_participant",
           {{"message_participant_id", "mp-" + id},
            {"message_participant_message_id", id},
            {"message_participant_entity_id", from},
            {"message_participant_role", "from"}});
  }
  // An attachment whose name is sealed for `version` (stored as `stored_version`).
  void attachment(const std::string& id, const std::string& name, const SqlValue& mime,
                  std::int64_t bytes, std::uint32_t version, const std::string& message,
                  SqlValue stored_version = SqlValue()) {
    const testing::RowSealer s(ring_, version, id);
    // A null `stored_version` means the same as `version`, so this helper can't store a null
    // version.
    if (stored_version.is_null()) stored_version = SqlValue(std::int64_t{version});
    insert(*state_->db, "attachment",
           {{"attachment_id", id},
            {"attachment_filename", s.field("attachment_filename", name)},
            {"attachment_mimeType", mime},
            {"attachment_bytes", bytes},
            {"attachment_ack", s.wrapped()},
            {"attachment_key_version", stored_version}});
    link(id, message);
  }
  // The row id is made of both ids, so one attachment can hang on several messages: "ma-zip-m3"
  // and "ma-zip-mold" are separate rows.
  void link(const std::string& id, const std::string& message) {
    insert(*state_->db, "message_attachment",
           {{"message_attachment_id", "ma-" + id + "-" + message},
            {"message_attachment_message_id", message},
            {"message_attachment_attachment_id", id}});
  }

  // Declared before host_ because the host is constructed with its address; members are built in
  // the order they are declared.
  app_lib::Router router_{commands::file_command_rows<AppState>()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  // As a member it is ready before the constructor's body uses it to open keys.
  testing::MailKeyring ring_{{1, 7, 9}};
};

// Page 4 of nothing is answered as page 1, and a per_page of 0 is no error. The plain JSON type
// sorts its keys, so the dump can be compared as text.
TEST_F(AttachmentLibrary, EmptyLibrary) {
  EXPECT_EQ(list({{"page", 4}, {"per_page", 0}}).dump(),
            R"({"byKind":{"all":0,"archive":0,"document":0,"image":0,"other":0,"pdf":0,)"
            R"("spreadsheet":0},"page":1,"rows":[],"threads":0,"total":0})");
}

TEST_F(AttachmentLibrary, FiltersSortsAndPages) {
  auto& db = *state_->db;
  insert(db, "contact",
         {{"contact_id", "c1"}, {"contact_name", "Ann Lee"}, {"contact_email", "ann@example.org"}});
  // The profile's name is empty, so mail sent from it must show the address as the sender.
  insert(db, "profile",
         {{"profile_id", "p1"}, {"profile_name", ""}, {"profile_email", "me@example.org"}});
  // The dates lie far in the future or the past so that archiving by age gives the same result
  // whenever the test runs: t1 is too new to be archived, and t3 is old enough but pinned.
  thread("t1", "Quarterly 2024", 1, "2999-01-01T00:00:00.000Z");
  thread("t2", "Done thread", 7, "2999-01-01T00:00:00.000Z", /*done=*/1);
  thread("t3", "Pinned long ago", 1, "2000-01-01T00:00:00.000Z", 0, /*pinned=*/1);
  thread("t9", "Closed subject", 9, "2999-01-01T00:00:00.000Z");
  message("m1", "t1", "accepted", "2024-05-01T00:00:00.000Z", "c1");
  message("m2", "t2", "sent", "2024-04-01T00:00:00.000Z", "p1");
  message("m3", "t3", "error", "2024-03-01T00:00:00.000Z", "c1");
  message("m4", "t9", "accepted", "2024-02-01T00:00:00.000Z", "c1");
  message("md", "t1", "draft", "2024-06-01T00:00:00.000Z", "p1");
  message("mr", "t1", "review", "2024-06-01T00:00:00.000Z", "c1");
  // The oldest message of all. If `zip` were dated by it, `zip` and not `dark` would come first in
  // the oldest-first check below.
  message("mold", "t3", "sent", "2023-01-01T00:00:00.000Z", "p1");

  // Twelve reports in one thread, then one file of each other kind.
  for (int i = 1; i <= 12; ++i) {
    // Two digits make the order by text equal the order by number, so r02 stands before r10.
    char id[16];
    std::snprintf(id, sizeof id, "r%02d", i);
    // The sizes run from 1001 to 1012, which makes r12 the largest report and second only to `doc`
    // in the largest-first check.
    attachment(id, std::string("Report-") + id + ".pdf", "application/pdf", 1000 + i, 1, "m1");
  }
  attachment("img", "Photo.png", "Image/PNG; q=1", 5, 7, "m2");
  attachment("doc", "notes.docx", "application/zip", 99999, 1, "m3");
  attachment("zip", "bundle", "application/zip", 10, 1, "m3");
  link("zip", "mold");  // also on an older message: listed once, under the newer
  attachment("dark", "hidden.pdf", SqlValue(), 1, 9, "m4");  // name sealed for a closed key
  attachment("frac", "Zebra.txt", SqlValue(), 2, 7, "m2", SqlValue(7.9));  // version read as 7
  attachment("draft", "draft.pdf", "application/pdf", 1, 1, "md");         // drafts stay out
  attachment("held", "held.pdf", "application/pdf", 1, 1, "mr");           // so does held mail

  // Twelve reports and img, doc, zip, dark and frac make 17 entries in the threads t1, t2, t3 and
  // t9. The files on the draft and on the message in review are left out.
  json all = list(json::object());
  EXPECT_EQ(all["total"], 17);
  EXPECT_EQ(all["threads"], 4);
  // The 12 PDFs are the reports alone: the .pdf ending of `dark` can't be read, so it counts as
  // other. The two documents are notes.docx and Zebra.txt.
  EXPECT_EQ(all["byKind"].dump(),
            R"({"all":17,"archive":1,"document":2,"image":1,"other":1,"pdf":12,"spreadsheet":0})");
  EXPECT_EQ(all["rows"].size(), 17u);

  // One full entry document: the newest message's sender, archived by a done thread.
  json img = list({{"kind", "image"}});
  // `archived` follows from the done flag of t2, since its date is far ahead. The mail type is
  // handed out as stored, although the kind was found from its trimmed, lower-cased part.
  EXPECT_EQ(
      img["rows"].dump(),
      R"([{"archived":true,"attachmentId":"img","bytes":5.0,"date":"2024-04-01T00:00:00.000Z",)"
      R"("filename":"Photo.png","from":"me@example.org","fromEmail":"me@example.org",)"
      R"("kind":"image","messageId":"m2","mimeType":"Image/PNG; q=1","profileId":"p1",)"
      R"("subject":"Done thread","threadId":"t2","unreadable":false}])");
  EXPECT_EQ(img["total"], 1);
  EXPECT_EQ(img["byKind"]["all"], 17);  // the counts ignore the kind

  // The unreadable entry: no name, kind from its (absent) type, last in the name order.
  json by_name = list({{"sort", "name"}, {"per_page", 200}});
  // bundle, notes.docx and Photo.png come in this order only when case is ignored; by bytes the
  // capital P would come first.
  std::vector<std::string> expected{"zip", "doc", "img"};
  for (int i = 1; i <= 12; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%02d", i);
    expected.push_back(id);
  }
  expected.push_back("frac");
  expected.push_back("dark");
  EXPECT_EQ(ids(by_name), expected);
  EXPECT_EQ(by_name["rows"].back()["filename"], nullptr);
  EXPECT_EQ(by_name["rows"].back()["unreadable"], true);
  EXPECT_EQ(by_name["rows"].back()["kind"], "other");
  EXPECT_EQ(by_name["rows"][0]["archived"], false);  // pinned: never archived by age
  // Of the two messages that carry `zip`, the newer one is named.
  EXPECT_EQ(by_name["rows"][0]["messageId"], "m3");
  EXPECT_EQ(by_name["rows"][0]["from"], "Ann Lee");
  // Index 15 follows the three other files and the twelve reports.
  EXPECT_EQ(by_name["rows"][15]["filename"], "Zebra.txt");

  // Words match name and subject together, case-folded; past the last page is the last page.
  json page = list({{"query", " REPORT\u00a02024 "}, {"per_page", 5}, {"page", 9}});
  // Twelve hits at five a page make three pages, so page 9 is held to 3 and shows the last two.
  // The no-break space separates the words: "report" is found in the file names and "2024" only in
  // the subject of t1.
  EXPECT_EQ(page["page"], 3);
  EXPECT_EQ(page["total"], 12);
  EXPECT_EQ(page["threads"], 1);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"r11", "r12"}));
  // A subject that can't be opened takes no part in matching.
  EXPECT_EQ(list({{"query", "unable"}})["total"], 0);
  // The words also match the sender's address. The mail from Ann carries reports and a document
  // too, and the kind then narrows the result to `zip`.
  EXPECT_EQ(list({{"query", "ann@example"}, {"kind", "archive"}})["total"], 1);

  // Largest first, then the per_page clamp.
  EXPECT_EQ(ids(list({{"sort", "largest"}, {"per_page", 2}})),
            (std::vector<std::string>{"doc", "r12"}));
  // A per_page of 500 is accepted without an error, and all 17 entries fit on the page.
  EXPECT_EQ(list({{"per_page", 500}})["rows"].size(), 17u);
  EXPECT_EQ(ids(list({{"sort", "oldest"}, {"per_page", 1}, {"page", 0}})),
            (std::vector<std::string>{"dark"}));

  // Argument errors name the argument.
  EXPECT_EQ(list({{"kind", "Image"}})
                .get<std::string>()
                .rfind("error: invalid args `kind` for command `mail_local_attachments`: ", 0),
            0u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // this way. The wording after the colon is left open.
  EXPECT_EQ(list({{"sort", "size"}})
                .get<std::string>()
                .rfind("error: invalid args `sort` for command `mail_local_attachments`: ", 0),
            0u);
}

}  // namespace
}  // namespace vemo::local_mail
