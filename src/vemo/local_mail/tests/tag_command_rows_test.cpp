// The tag and thread-tag commands end to end through the in-process shell host, the real
// application state and a real store with change capture installed: sealed names, the
// palette, the listing with counts and the name cache, links on many threads, the guard
// before the first sync, and two creates of one name racing.
#include "src/vemo/local_mail/tag_command_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/sync_reset.hpp"
#include "src/vemo/sync_tables.hpp"
// The sync library is moving its headers into layer folders; take whichever is there.
#if __has_include("vemo-sync-core/src/engine/bookkeeping.hpp")
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#else
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#endif

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::SqlValue;

// This is the whole text that text() builds, with its "error: " prefix, so it is compared with
// text(call(...)) and not with Reply::error, which lacks the prefix.
constexpr const char* kNotSynced = "error: database error: tags can be changed once this device has synced";

// Each test starts with an unlocked state and mail tables but no capture, so tag writes are
// refused until synced() has run. Tests drive the commands through host_ and look at the store and
// the name cache directly through state_.
class TagCommands : public ::testing::Test {
 protected:
  // Failures throw here because the ASSERT macros return from the function and so can't be used in
  // a constructor. The members below are already built when this body runs, so host_ and ring_ can
  // be used.
  TagCommands() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    // The host gets the same shared state the tests hold, so what a command writes can be seen
    // through db() and the cache without another call.
    host_.app().manage(state_);
    testing::create_mail_tables(db());
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    // mail_keys is guarded by this mutex, and commands run on the host read it too, so it is
    // replaced only with the lock held.
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }

  // What the first sync leaves behind: capture triggers, an owner, a hub that syncs tags.
  void synced() {
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
    ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
    ASSERT_TRUE(create_sync_tables(db()));
    // This step opens the writes: with the bookkeeping and the owner in place but no such record,
    // a create is still refused, as WritesWaitForTheFirstSync shows.
    ASSERT_TRUE(record_hub_tags(db(), true));
  }

  vemo_sync_core::SyncDb& db() { return *state_->db; }

  // Adds a thread with one message. The message's status decides whether the thread counts in
  // listings: the default "accepted" counts, "review" doesn't. A missing deleted value is stored
  // as SQL NULL, which marks the thread as live.
  void thread(const std::string& id, const std::string& status = "accepted",
              std::optional<std::string> deleted = std::nullopt) {
    // The remainder keeps the seconds to one digit, so the timestamp keeps its length; the
    // eleventh thread of a test would get the same time as the first.
    insert(db(), "thread",
           {{"thread_id", id},
            {"thread_updated", "2999-01-01T00:00:0" + std::to_string(n_++ % 10) + ".000Z"},
            {"thread_deleted", deleted ? SqlValue(*deleted) : SqlValue::null()}});
    insert(db(), "message",
           {{"message_id", "m-" + id}, {"message_thread_id", id}, {"message_status", status}});
  }

  // The wait is bounded so that a command that never answers ends in an exception naming it, where
  // a bare get() would block for good.
  Reply call(const std::string& name, json args) {
    auto f = host_.invoke(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no reply from " + name);
    }
    return f.get();
  }
  // Puts success and failure into one comparable string. JSON text never begins with "error: ", so
  // a reply can't be taken for the other kind.
  static std::string text(const Reply& r) {
    return r.kind == Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }
  // For calls that must succeed. It returns a value, so it can only use EXPECT: after a failure
  // the test goes on with whatever value the reply holds.
  json ok(const std::string& name, json args) {
    Reply r = call(name, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.error;
    return r.value;
  }
  // Reads the sealed text as stored, without opening it. A failed query, a missing row and a name
  // that isn't text all give an empty string.
  std::string stored_name(const std::string& id) {
    auto row = db().query_one_values("SELECT tag_name FROM tag WHERE tag_id = ?", {SqlValue(id)});
    if (!row || !*row || (*row)->front().as_text() == nullptr) return {};
    return *(*row)->front().as_text();
  }

  // The host keeps a pointer to the router, so router_ must be declared first: it is then built
  // before host_ and destroyed after it.
  app_lib::Router router_{commands::tag_command_rows<AppState>()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  // Holds mail key number 1, the one opened into the state. A name sealed under another number
  // can't be opened by this device.
  testing::MailKeyring ring_{{1}};
  int n_ = 0;
};

TEST_F(TagCommands, ATagFromCreationToDeletion) {
  synced();
  for (auto id : {"t1", "t2", "t3", "t4"}) thread(id);
  // This thread has a row but is deleted, so tagging must report it as missing, just like an id
  // that was never there.
  thread("gone", "accepted", "2024-01-01T00:00:00.000Z");

  // The padding and the capitals are there to be normalised: the name is trimmed but keeps its
  // case, while the colour is trimmed and lower-cased.
  json tag = ok("mail_local_create_tag", {{"name", "  Work  "}, {"color", " #7FB0E0 "}});
  const std::string id = tag["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(tag["name"], "Work");
  EXPECT_EQ(tag["color"], "#7fb0e0");
  EXPECT_EQ(tag["count"], 0);
  // 24 is the length of a timestamp such as 2024-01-01T00:00:00.000Z, with milliseconds and the
  // closing Z.
  EXPECT_EQ(tag["created"].get<std::string>().size(), 24u);
  // The name is stored sealed for this row and column, never in the clear.
  const std::string sealed = stored_name(id);
  EXPECT_TRUE(sealed_field::parse(sealed).has_value());
  EXPECT_EQ(sealed.find("Work"), std::string::npos);
  // The write was captured for the hub.
  auto pending = db().query_one_values(
      "SELECT COUNT(*) FROM vemosync_pending WHERE table_name = 'tag' AND record_id = ?",
      {SqlValue(id)});
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(*(*pending)->front().as_integer(), 1);

  // Of the six ids, t1 comes twice but counts once, "gone" is deleted and "nope" doesn't exist.
  // That leaves t1, t2 and t3 as the three changes, with the two others listed as missing.
  json set = ok("mail_local_set_tagged", {{"thread_ids", {"t1", "t2", "gone", "t3", "t1", "nope"}},
                                          {"tag_id", id},
                                          {"tagged", true}});
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted, so
  // "changed" always precedes "missing".
  EXPECT_EQ(set.dump(), R"({"changed":3,"missing":["gone","nope"]})");
  // Again: nothing changes.
  EXPECT_EQ(ok("mail_local_set_tagged", {{"thread_ids", {"t1"}}, {"tag_id", id}, {"tagged", true}})
                .dump(),
            R"({"changed":0,"missing":[]})");

  json listed = ok("mail_local_tags", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["count"], 3);
  EXPECT_EQ(ok("mail_local_tagged_count", {{"tag_id", id}}), 3);
  // No page is given, so this is the first one. Three tagged threads at two a page make a page of
  // two and a page of one.
  json page = ok("mail_local_tagged_threads", {{"tag_id", id}, {"per_page", 2}});
  ASSERT_EQ(page.size(), 2u);
  json rest = ok("mail_local_tagged_threads", {{"tag_id", id}, {"page", 2}, {"per_page", 2}});
  ASSERT_EQ(rest.size(), 1u);
  // The ids are gathered in a set because only their coverage is checked: the two pages together
  // hold each thread once, in no asserted order.
  std::set<std::string> seen{page[0]["id"], page[1]["id"], rest[0]["id"]};
  EXPECT_EQ(seen, (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(rest[0]["tags"], json::array({id}));

  // Off and on again: the same link row flips.
  EXPECT_EQ(ok("mail_local_set_tagged", {{"thread_ids", {"t2"}}, {"tag_id", id}, {"tagged", false}})
                ["changed"],
            1);
  EXPECT_EQ(ok("mail_local_tagged_count", {{"tag_id", id}}), 2);
  EXPECT_EQ(ok("mail_local_set_tagged", {{"thread_ids", {"t2"}}, {"tag_id", id}, {"tagged", true}})
                ["changed"],
            1);
  // The count has no filter on thread_tag_removed, so a second row for t2 would show up here even
  // if one of the two were marked removed.
  auto links = db().query_one_values("SELECT COUNT(*) FROM thread_tag WHERE thread_tag_thread_id = 't2'", {});
  EXPECT_EQ(*(*links)->front().as_integer(), 1);

  // Rename and recolour; the cache follows the new sealed name.
  json renamed = ok("mail_local_update_tag", {{"id", id}, {"name", "Projects"}, {"color", "#a9a2e6"}});
  EXPECT_EQ(renamed["name"], "Projects");
  EXPECT_EQ(renamed["color"], "#a9a2e6");
  EXPECT_EQ(renamed["count"], 3);
  EXPECT_NE(stored_name(id), sealed);
  {
    // The store is read before the cache's mutex is taken, never inside it.
    const std::string stored = stored_name(id);
    std::lock_guard lock(state_->tag_names->mu);
    // The lookup takes the stored sealed text along with the id, and the pointer it returns is
    // read while the mutex is still held.
    const auto* cached = tags::cached_name(state_->tag_names->names, id, stored);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, "Projects");
  }
  // The same name again writes nothing; no name and no colour answers the tag unchanged.
  const std::string resealed = stored_name(id);
  // The tag's own name doesn't count as taken, so this passes where the same name on another tag
  // is refused. The sealed text compared below shows that the name wasn't written again.
  EXPECT_EQ(ok("mail_local_update_tag", {{"id", id}, {"name", "Projects"}})["name"], "Projects");
  // An explicit null is treated like an absent name, not like an empty one, which would be
  // refused.
  EXPECT_EQ(ok("mail_local_update_tag", {{"id", id}, {"name", nullptr}})["color"], "#a9a2e6");
  EXPECT_EQ(stored_name(id), resealed);

  // A name another live tag holds, in any case, is refused on create and on rename.
  json other = ok("mail_local_create_tag", {{"name", "Home"}, {"color", "#999999"}});
  EXPECT_EQ(text(call("mail_local_create_tag", {{"name", "PROJECTS"}, {"color", "#999999"}})),
            "error: invalid input: A tag with this name exists");
  EXPECT_EQ(text(call("mail_local_update_tag", {{"id", other["id"]}, {"name", "projects"}})),
            "error: invalid input: A tag with this name exists");

  // Deleting hides the tag and its links; a second delete and later writes find no tag.
  EXPECT_EQ(ok("mail_local_delete_tag", {{"id", id}}), true);
  EXPECT_EQ(ok("mail_local_delete_tag", {{"id", id}}), false);
  EXPECT_EQ(ok("mail_local_tags", json::object()).size(), 1u);
  EXPECT_EQ(ok("mail_local_tagged_count", {{"tag_id", id}}), 0);
  EXPECT_EQ(ok("mail_local_tagged_threads", {{"tag_id", id}}), json::array());
  // An update of a deleted tag answers null, whereas tagging with it is an error.
  EXPECT_EQ(ok("mail_local_update_tag", {{"id", id}, {"color", "#999999"}}), nullptr);
  EXPECT_EQ(text(call("mail_local_set_tagged", {{"thread_ids", {"t1"}}, {"tag_id", id}, {"tagged", true}})),
            "error: invalid input: No such tag");
  // The name is free again.
  EXPECT_EQ(ok("mail_local_create_tag", {{"name", "projects"}, {"color", "#999999"}})["name"],
            "projects");
}

TEST_F(TagCommands, WritesWaitForTheFirstSync) {
  // Reading needs no sync: the listing answers an empty array where the writes below are refused.
  EXPECT_EQ(ok("mail_local_tags", json::object()), json::array());
  EXPECT_EQ(text(call("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}})), kNotSynced);
  // No tag "x" exists, yet the answer is the sync error, so the guard runs before the tag is
  // looked up. The empty thread list in the next call doesn't get past it either.
  EXPECT_EQ(text(call("mail_local_delete_tag", {{"id", "x"}})), kNotSynced);
  EXPECT_EQ(text(call("mail_local_set_tagged", {{"thread_ids", json::array()}, {"tag_id", "x"}, {"tagged", true}})),
            kNotSynced);
  // Capture installed but the hub not seen syncing tags for this owner: still refused.
  ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
  EXPECT_EQ(text(call("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}})), kNotSynced);
  ASSERT_TRUE(record_hub_tags(db(), true));
  EXPECT_EQ(ok("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}})["name"], "Work");
}

TEST_F(TagCommands, RefusalsComeBeforeAnyWrite) {
  synced();
  thread("t1");
  // A real tag is needed so that the cases about thread ids fail for the ids and not for an
  // unknown tag.
  json tag = ok("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}});
  const std::string id = tag["id"];
  // One character that takes two bytes in UTF-8. With it, 64 characters are 128 bytes, which tells
  // a limit on characters from a limit on bytes.
  const std::string e233 = "\xC3\xA9";
  std::string e64, e65;
  for (int i = 0; i < 64; ++i) e64 += e233;
  e65 = e64 + e233;
  // Each case breaks one rule, and some also fix the order of checks: the updates of "no-such" are
  // refused for their empty name or colour, so values are checked before the tag is looked up. The
  // literal "a\xC2\x85" "b" is split because a hex escape would otherwise take the b as another
  // digit.
  struct Case {
    std::string command;
    json args;
    std::string reply;  // prefix
  } cases[] = {
      {"mail_local_create_tag", {{"name", " \t\n"}, {"color", "#7fb0e0"}}, "error: invalid input: A tag needs a name"},
      {"mail_local_create_tag", {{"name", e65}, {"color", "#7fb0e0"}}, "error: invalid input: A tag's name is at most 64 characters"},
      {"mail_local_create_tag", {{"name", "a\tb"}, {"color", "#7fb0e0"}}, "error: invalid input: A tag's name can't hold control characters"},
      {"mail_local_create_tag", {{"name", "a\xC2\x85" "b"}, {"color", "#7fb0e0"}}, "error: invalid input: A tag's name can't hold control characters"},
      {"mail_local_create_tag", {{"name", "x"}, {"color", "Blue"}}, "error: invalid input: Pick one of the tag colours"},
      {"mail_local_create_tag", {{"name", "x"}, {"color", "#7fb0e"}}, "error: invalid input: Pick one of the tag colours"},
      {"mail_local_create_tag", {{"name", "x"}}, "error: invalid args `color` for command `mail_local_create_tag`"},
      {"mail_local_update_tag", {{"id", "no-such"}, {"name", ""}}, "error: invalid input: A tag needs a name"},
      {"mail_local_update_tag", {{"id", "no-such"}, {"color", ""}}, "error: invalid input: Pick one of the tag colours"},
      {"mail_local_set_tagged", {{"thread_ids", json(std::vector<std::string>(1001, "t1"))}, {"tag_id", id}, {"tagged", true}},
       "error: invalid input: At most 1000 threads at a time"},
      {"mail_local_set_tagged", {{"thread_ids", {"t1", ""}}, {"tag_id", id}, {"tagged", true}}, "error: invalid input: A thread ID is empty"},
      {"mail_local_set_tagged", {{"thread_ids", json::array()}, {"tag_id", "no-such"}, {"tagged", true}}, "error: invalid input: No such tag"},
  };
  for (const auto& c : cases) {
    const std::string got = text(call(c.command, c.args));
    // The arguments are cut to 80 characters in the message because one case carries 1001 ids.
    EXPECT_TRUE(got.starts_with(c.reply)) << c.command << " " << c.args.dump().substr(0, 80) << ": " << got;
  }
  // The list {"t1", ""} starts with a valid thread, so a count of zero also shows that one bad id
  // stops the whole request before its good ids are linked.
  auto links = db().query_one_values("SELECT COUNT(*) FROM thread_tag", {});
  EXPECT_EQ(*(*links)->front().as_integer(), 0);
  EXPECT_EQ(ok("mail_local_tags", json::object()).size(), 1u);
  // Accepted at the limits: 64 characters (128 bytes), 1000 ids, U+00A0 inside a name.
  EXPECT_EQ(ok("mail_local_create_tag", {{"name", e64}, {"color", "#999999"}})["name"], e64);
  EXPECT_EQ(ok("mail_local_create_tag", {{"name", "a\xC2\xA0" "b"}, {"color", "#999999"}})["name"],
            "a\xC2\xA0" "b");
  // The limit applies to the ids as sent, before duplicates are dropped: 1000 copies of t1 pass
  // and make one link, while 1001 copies were refused above.
  EXPECT_EQ(ok("mail_local_set_tagged", {{"thread_ids", json(std::vector<std::string>(1000, "t1"))}, {"tag_id", id}, {"tagged", true}})
                .dump(),
            R"({"changed":1,"missing":[]})");
}

TEST_F(TagCommands, ListingOrderCountsAndUnopenableNames) {
  synced();
  thread("t1");
  thread("held", "review");
  for (auto name : {"cherry", "apple", "Banana"}) {
    ok("mail_local_create_tag", {{"name", name}, {"color", "#7fb0e0"}});
  }
  // A tag sealed for a mail key this device lacks, as it would come from the hub.
  testing::MailKeyring foreign{{9}};
  // The sealer is bound to a key number and a row id, so the id given here must match the tag_id
  // inserted below.
  const testing::RowSealer sealer(foreign, 9, "zz-foreign");
  insert(db(), "tag", {{"tag_id", "zz-foreign"}, {"tag_name", sealer.seal("tag_name", "Secret")}});
  json listed = ok("mail_local_tags", json::object());
  ASSERT_EQ(listed.size(), 4u);
  // The tag with no readable name comes first, though its id sorts late and it was added last. Its
  // id is still given, with null for the name and for the colour it never had.
  EXPECT_EQ(listed[0]["id"], "zz-foreign");
  EXPECT_EQ(listed[0]["name"], nullptr);
  EXPECT_EQ(listed[0]["color"], nullptr);
  EXPECT_EQ(listed[1]["name"], "apple");
  // Names are ordered without regard to case. A plain byte order would put "Banana" before
  // "apple".
  EXPECT_EQ(listed[2]["name"], "Banana");
  EXPECT_EQ(listed[3]["name"], "cherry");

  // Links to a held thread, a removed link and a deleted thread's link don't count.
  const std::string apple = listed[1]["id"];
  // Both links are made, but only t1 counts because "held" has a message in review.
  ok("mail_local_set_tagged", {{"thread_ids", {"t1", "held"}}, {"tag_id", apple}, {"tagged", true}});
  EXPECT_EQ(ok("mail_local_tags", json::object())[1]["count"], 1);
  EXPECT_EQ(ok("mail_local_tagged_count", {{"tag_id", apple}}), 1);
  // Only the thread row changes here; its link stays live, so the count must look at the thread as
  // well as at the link.
  ASSERT_TRUE(db().run("UPDATE thread SET thread_deleted = 'x' WHERE thread_id = 't1'", {}));
  EXPECT_EQ(ok("mail_local_tags", json::object())[1]["count"], 0);
}

// Eight creates are started before any reply is awaited, so they can overlap. Even rounds send
// "URGENT " and odd ones "Urgent", which are the same name once trimmed and compared without case.
TEST_F(TagCommands, TwoCreatesOfOneNameMakeOneTag) {
  synced();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(host_.invoke("mail_local_create_tag",
                                   {{"name", i % 2 ? "Urgent" : "URGENT "}, {"color", "#e0a870"}}));
  }
  int made = 0;
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Reply r = f.get();
    if (r.kind == Reply::Kind::Json) {
      ++made;
    } else {
      EXPECT_EQ(r.error, "invalid input: A tag with this name exists");
    }
  }
  EXPECT_EQ(made, 1);
  // The count takes in every tag row, deleted or not, so a losing create can't have left a row
  // behind.
  auto rows = db().query_one_values("SELECT COUNT(*) FROM tag", {});
  EXPECT_EQ(*(*rows)->front().as_integer(), 1);
}

TEST_F(TagCommands, LinksWithOtherIdsAreFoundByThreadAndTag) {
  synced();
  for (auto id : {"t1", "t2", "t3", "t4"}) thread(id);
  const std::string tag =
      ok("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}})["id"];
  // Writes a link row directly, which lets a test choose its id and removed flag; the command
  // would pick these itself.
  auto link = [&](const std::string& id, const std::string& thread_id, int removed) {
    insert(db(), "thread_tag",
           {{"thread_tag_id", id},
            {"thread_tag_thread_id", thread_id},
            {"thread_tag_tag_id", tag},
            {"thread_tag_removed", SqlValue(std::int64_t{removed})},
            {"thread_tag_created", "2024-01-01T00:00:00.000Z"}});
  };
  // Links as the hub or another device made them, beside links made here.
  const std::string own3 = tags::link_id("t3", tag);
  const std::string own4 = tags::link_id("t4", tag);
  // Together these cover the starting states: one live link, one removed link, a live one beside a
  // removed derived one, and two live ones.
  link("hub-1", "t1", 0);
  link("hub-2", "t2", 1);
  link("hub-3", "t3", 0);
  link(own3, "t3", 1);
  link("hub-4", "t4", 0);
  link(own4, "t4", 0);
  // The live links of a thread, by id.
  auto live = [&](const std::string& thread_id) {
    auto rows = db().query_all_values(
        "SELECT thread_tag_id FROM thread_tag WHERE thread_tag_thread_id = ? AND "
        "thread_tag_removed = 0 ORDER BY thread_tag_id",
        {SqlValue(thread_id)});
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(*row[0].as_text());
    return ids;
  };
  struct Step {
    const char* thread;
    bool tagged;
    int changed;
    std::vector<std::string> live;
  };
  // The order matters, since each step starts from what the earlier steps left for its thread. For
  // t3, the untagging leaves both links removed, and only then can the next step show which one
  // comes back.
  const Step steps[] = {
      {"t1", false, 1, {}},        // the hub's link is taken off
      {"t1", true, 1, {"hub-1"}},  // and put back: no second row
      {"t1", true, 0, {"hub-1"}},  // already carried
      {"t2", true, 1, {"hub-2"}},  // a removed hub link comes back
      {"t3", true, 0, {"hub-3"}},  // one live link is enough
      {"t3", false, 1, {}},        // only the live one flips
      {"t3", true, 1, {own3}},     // the derived link is put back first
      {"t4", false, 2, {}},        // every live link of the pair goes
      {"t4", true, 1, {own4}},     // and one comes back
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.thread) + (step.tagged ? " tagged" : " untagged"));
    json r = ok("mail_local_set_tagged",
                {{"thread_ids", {step.thread}}, {"tag_id", tag}, {"tagged", step.tagged}});
    // The number counts link rows, not threads: untagging t4 alone gives 2, since both of its live
    // links are taken off.
    EXPECT_EQ(r["changed"], step.changed);
    EXPECT_EQ(live(step.thread), step.live);
  }
  auto rows = db().query_one_values("SELECT COUNT(*) FROM thread_tag", {});
  EXPECT_EQ(*(*rows)->front().as_integer(), 6);  // no row was added
  // The steps end with one live link on each of the four threads: hub-1, hub-2, own3 and own4.
  EXPECT_EQ(ok("mail_local_tagged_count", {{"tag_id", tag}}), 4);
}

TEST_F(TagCommands, NoNameStaysCachedAfterALockDuringAListing) {
  synced();
  thread("t1");
  // 300 sealed names give a command enough to open that a lock can land in the middle of its work.
  // Each row needs its own sealer because the seal is bound to the row's id.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "tag-" + std::to_string(i);
    const testing::RowSealer sealer(ring_, 1, id);
    insert(db(), "tag",
           {{"tag_id", id},
            {"tag_name", sealer.seal("tag_name", "name " + std::to_string(i))},
            {"tag_color", "#999999"}});
  }
  // Each round ends locked, so the next has to install master keys and reopen the mail keys, just
  // as the constructor does.
  auto unlock = [&] {
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  };
  auto cached = [&] {
    std::lock_guard lock(state_->tag_names->mu);
    return state_->tag_names->names.size();
  };
  struct Case {
    const char* command;
    std::chrono::microseconds delay;
  };
  std::vector<Case> cases;
  // Creating a tag is tried as well as listing, since it must compare the new name with those
  // already stored. Two commands with nine delays make 18 rounds.
  for (const char* command : {"mail_local_tags", "mail_local_create_tag"}) {
    for (int us : {0, 100, 250, 500, 1000, 1500, 2000, 4000, 8000}) {
      cases.push_back({command, std::chrono::microseconds(us)});
    }
  }
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with the lock after " +
                 std::to_string(c.delay.count()) + " us");
    unlock();
    // The counter gives each create a new name: one that finished before the lock leaves its tag
    // behind, and a repeated name would then be refused. The string_view makes this a comparison
    // of text, not of pointers.
    const json args = std::string_view(c.command) == "mail_local_tags"
                          ? json::object()
                          : json{{"name", "new " + std::to_string(round++)}, {"color", "#999999"}};
    auto reply = host_.invoke(c.command, args);
    std::this_thread::sleep_for(c.delay);
    state_->lock();
    // The cache must be empty as soon as lock() returns, even if the command is still running.
    EXPECT_EQ(cached(), 0u);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Reply r = reply.get();
    // Either outcome is fine, depending on whether the command finished before the lock. If it
    // failed, the lock must be the reason.
    if (r.kind == Reply::Kind::Failure) {
      EXPECT_EQ(r.error, "locked: master key not in memory");
    }
    // Checked again once the reply is in, because a command still at work during the lock could
    // have put names back after the cache was cleared.
    EXPECT_EQ(cached(), 0u) << "the command answered " << text(r).substr(0, 80);
  }
  // Unlocked again, the cache fills as before.
  unlock();
  // At least 300, since creates that beat the lock in earlier rounds have added tags of their own.
  EXPECT_GE(ok("mail_local_tags", json::object()).size(), 300u);
  EXPECT_GE(cached(), 300u);
}

TEST(ThreadTagLinks, IdIsDerivedFromThePair) {
  // The exact value is pinned because links are stored under this id: with another derivation, the
  // ids computed for existing pairs would no longer match their rows.
  EXPECT_EQ(tags::link_id("abc", "def"), "tt_516a5e926ce20c5f4d80f00e1a01abdf");
  // Both pairs join to "abcdef", so the boundary between thread and tag has to be part of what is
  // derived.
  EXPECT_NE(tags::link_id("ab", "cdef"), tags::link_id("abc", "def"));
}

TEST(TagNamesByName, TrimmedAndLowerCased) {
  // The first two names differ only in case, the third tag has no readable name, and the fourth
  // begins with a capital É, so lower-casing must reach beyond ASCII.
  std::vector<tags::Tag> listed{{"a", "Work", {}, {}, 0},
                                {"b", "work", {}, {}, 0},
                                {"c", std::nullopt, {}, {}, 0},
                                {"d", "\xC3\x89mile", {}, {}, 0}};
  const std::vector<std::string> names{"  WORK ", "\xC3\xA9MILE", "none"};
  auto ids = tags::tag_ids_by_name(names, listed);
  // There is one result for each name asked, in the same order, even when nothing matches. "  WORK
  // " finds both a and b, "none" gets an empty list, and the tag without a name matches nothing.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids[1], (std::vector<std::string>{"d"}));
  EXPECT_TRUE(ids[2].empty());
}

}  // namespace
}  // namespace vemo::local_mail
