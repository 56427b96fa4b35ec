// The thread writes end to end through the in-process shell host, the program's command
// table and the real application state over a real store: the refusal before the sync
// engine's capture triggers exist, the row changes and the pending rows those triggers
// file afterwards, the sync-cycle request exactly when a row matched, and subjects that
// open again with mail_decrypt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/mail_commands.hpp"
#include "src/vemo/local_mail/subject.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/local_mail/writes.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/runner/sync_runner.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;

class ThreadWrites : public ::testing::Test {
 protected:
  ThreadWrites() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    testing::create_mail_tables(db());
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    load_mail_keys({3, 7});
    // A sync run whose request notifier the test reads: each command's request is taken
    // back with try_take, so every call is checked for exactly one or no request.
    state_->sync_service.start([](std::string_view, json) {},
                               SyncTarget{"server-1", "ws://127.0.0.1:1/sync", "device-1",
                                          vemo_sync_core::SecretText::copy_of("t")},
                               [this](SupervisorStart start) -> std::shared_ptr<SupervisorTask> {
                                 requests_ = start.requests;
                                 return nullptr;
                               });
  }

  vemo_sync_core::SyncDb& db() { return *state_->db; }

  void load_mail_keys(const std::vector<std::uint32_t>& versions) {
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened(versions);
  }

  void track() {
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
  }

  std::string call(const std::string& name, json args) {
    auto f = host_.invoke(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no reply from " + name);
    }
    Reply r = f.get();
    return r.kind == Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }

  // What mail_decrypt answers for one row with a thread_subject field.
  std::string decrypt(const std::string& row_id, const std::string& sealed) {
    const json items =
        json::array({{{"row_id", row_id}, {"fields", {{"thread_subject", sealed}}}}});
    auto parsed = mail_commands::parse_decrypt_items(items);
    if (!parsed) return "error: " + parsed.error().to_string();
    auto opened = mail_commands::mail_decrypt(*state_, *parsed);
    return opened ? opened->dump() : "error: " + opened.error().to_string();
  }

  // Whether a sync cycle was asked for since the last look.
  bool asked() { return requests_->try_take(); }

  std::vector<Row> rows(const std::string& sql) {
    auto r = db().query_all_values(sql, {});
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::vector<Row>{};
  }

  // The pending-queue rows of one table, by record id.
  std::vector<Row> pending(const std::string& table) {
    return rows("SELECT record_id FROM vemosync_pending WHERE table_name = '" + table +
                "' ORDER BY record_id");
  }

  void seed_thread(const std::string& id, int done, int pinned) {
    insert(db(), "thread", {{"thread_id", id}, {"thread_done", done}, {"thread_pinned", pinned}});
  }

  testing::MailKeyring ring_{{3, 7}};
  app_lib::TestHost host_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<vemo_sync_core::Notifier> requests_;
};

TEST_F(ThreadWrites, EveryWriteIsRefusedUntilTheCaptureTriggersExist) {
  seed_thread("t1", 0, 0);
  insert(db(), "message", {{"message_id", "m1"}, {"message_thread_id", "t1"}, {"message_new", 1}});
  const std::string refused = "error: database error: local changes aren't synced yet";
  EXPECT_EQ(call("mail_local_set_done", {{"id", "t1"}, {"done", true}}), refused);
  EXPECT_EQ(call("mail_local_set_pinned", {{"id", "t1"}, {"pinned", true}}), refused);
  EXPECT_EQ(call("mail_local_set_read", {{"id", "t1"}, {"read", true}}), refused);
  EXPECT_EQ(call("mail_local_set_subject", {{"id", "t1"}, {"subject", "New"}}), refused);
  // Without a mail key the subject cannot be sealed, and that is said first.
  load_mail_keys({});
  EXPECT_EQ(call("mail_local_set_subject", {{"id", "t1"}, {"subject", "New"}}),
            "error: crypto error: no mail key on this device");
  EXPECT_FALSE(asked());
  EXPECT_EQ(rows("SELECT thread_done, thread_pinned, thread_subject FROM thread"),
            (std::vector<Row>{{0, 0, SqlValue()}}));
  EXPECT_EQ(rows("SELECT message_new FROM message"), (std::vector<Row>{{1}}));

  // Once sync has installed capture the same calls write, without a restart.
  track();
  load_mail_keys({3, 7});
  EXPECT_EQ(call("mail_local_set_done", {{"id", "t1"}, {"done", true}}),
            R"({"done":true,"id":"t1"})");
  EXPECT_TRUE(asked());
}

TEST_F(ThreadWrites, FlagsChangeTheRowFileItAndAskForACycle) {
  track();
  struct Case {
    const char* command;
    const char* key;
    bool value;
    int done_before, pinned_before;
    int done_after, pinned_after;
    const char* reply;
  } cases[] = {
      {"mail_local_set_done", "done", true, 0, 1, 1, 0, R"({"done":true,"id":"t"})"},
      {"mail_local_set_done", "done", false, 1, 1, 0, 0, R"({"done":false,"id":"t"})"},
      {"mail_local_set_done", "done", true, 1, 0, 1, 0, R"({"done":true,"id":"t"})"},  // same
      {"mail_local_set_pinned", "pinned", true, 1, 0, 0, 1, R"({"id":"t","pin":true})"},
      {"mail_local_set_pinned", "pinned", false, 1, 1, 1, 0, R"({"id":"t","pin":false})"},
      {"mail_local_set_pinned", "pinned", false, 0, 0, 0, 0, R"({"id":"t","pin":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key + "=" + (c.value ? "true" : "false"));
    ASSERT_TRUE(db().execute("DELETE FROM thread"));
    ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending"));
    seed_thread("t", c.done_before, c.pinned_before);
    ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending"));
    (void)asked();

    EXPECT_EQ(call(c.command, {{"id", "t"}, {c.key, c.value}}), c.reply);
    EXPECT_TRUE(asked());
    EXPECT_EQ(rows("SELECT thread_done, thread_pinned FROM thread"),
              (std::vector<Row>{{c.done_after, c.pinned_after}}));
    // The capture trigger files a change of a value; a write that left every value as it
    // was still asks for a cycle, but queues nothing.
    const bool changed = c.done_before != c.done_after || c.pinned_before != c.pinned_after;
    EXPECT_EQ(pending("thread"), changed ? std::vector<Row>{{"t"}} : std::vector<Row>{});
  }

  // A deleted thread is still written; an id that matches nothing answers null and asks
  // for nothing.
  ASSERT_TRUE(db().execute("UPDATE thread SET thread_deleted = '2025-01-01T00:00:00.000Z'"));
  EXPECT_EQ(call("mail_local_set_done", {{"id", "t"}, {"done", true}}), R"({"done":true,"id":"t"})");
  EXPECT_TRUE(asked());
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"mail_local_set_done", {{"id", "T"}, {"done", true}}},
           {"mail_local_set_pinned", {{"id", "t "}, {"pinned", true}}},
           {"mail_local_set_read", {{"id", "nope"}, {"read", false}}},
           {"mail_local_set_subject", {{"id", "nope"}, {"subject", "Hi"}}},
       }) {
    EXPECT_EQ(call(command, args), "null") << command;
    EXPECT_FALSE(asked()) << command;
  }
  // Argument errors come before anything else.
  EXPECT_TRUE(call("mail_local_set_done", {{"id", "t"}, {"done", "yes"}})
                  .starts_with("error: invalid args `done` for command `mail_local_set_done`: "));
  EXPECT_FALSE(asked());
}

TEST_F(ThreadWrites, ReadMarksEveryMessageAndUnreadOnlyTheNewestLiveOne) {
  track();
  seed_thread("t", 0, 0);
  seed_thread("other", 0, 0);
  const auto message = [&](const char* id, const char* thread, int unread, const char* sent,
                           SqlValue deleted) {
    insert(db(), "message",
           {{"message_id", id},
            {"message_thread_id", thread},
            {"message_new", unread},
            {"message_sent", sent},
            {"message_deleted", std::move(deleted)}});
  };
  message("m1", "t", 1, "2025-01-01T00:00:00.000Z", SqlValue());
  message("m2", "t", 1, "2025-01-02T00:00:00.000Z", SqlValue());
  message("m3", "t", 1, "2025-01-03T00:00:00.000Z", "2025-02-01T00:00:00.000Z");  // deleted
  message("o1", "other", 1, "2025-01-09T00:00:00.000Z", SqlValue());
  ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending"));
  const std::string states = "SELECT message_id, message_new FROM message ORDER BY message_id";

  EXPECT_EQ(call("mail_local_set_read", {{"id", "t"}, {"read", true}}),
            R"({"id":"t","new":false})");
  EXPECT_TRUE(asked());
  EXPECT_EQ(rows(states), (std::vector<Row>{{"m1", 0}, {"m2", 0}, {"m3", 0}, {"o1", 1}}));
  EXPECT_EQ(pending("message"), (std::vector<Row>{{"m1"}, {"m2"}, {"m3"}}));

  // Nothing left to change still answers the patch and asks for a cycle.
  EXPECT_EQ(call("mail_local_set_read", {{"id", "t"}, {"read", true}}),
            R"({"id":"t","new":false})");
  EXPECT_TRUE(asked());

  // Unread: the newest live message alone (the deleted m3 is newer and is skipped).
  ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending"));
  EXPECT_EQ(call("mail_local_set_read", {{"id", "t"}, {"read", false}}),
            R"({"id":"t","new":true})");
  EXPECT_TRUE(asked());
  EXPECT_EQ(rows(states), (std::vector<Row>{{"m1", 0}, {"m2", 1}, {"m3", 0}, {"o1", 1}}));
  EXPECT_EQ(pending("message"), (std::vector<Row>{{"m2"}}));

  // A thread whose messages are all deleted exists: the patch, although nothing changed.
  seed_thread("empty", 0, 0);
  message("e1", "empty", 0, "2025-01-01T00:00:00.000Z", "2025-01-05T00:00:00.000Z");
  EXPECT_EQ(call("mail_local_set_read", {{"id", "empty"}, {"read", false}}),
            R"({"id":"empty","new":true})");
  EXPECT_TRUE(asked());
  EXPECT_EQ(rows("SELECT message_new FROM message WHERE message_id = 'e1'"),
            (std::vector<Row>{{0}}));
}

TEST_F(ThreadWrites, ASubjectIsTrimmedSealedUnderTheNewestKeyAndOpensWithMailDecrypt) {
  track();
  seed_thread("t", 0, 0);
  ASSERT_TRUE(db().execute("DELETE FROM vemosync_pending"));

  EXPECT_EQ(call("mail_local_set_subject", {{"id", "t"}, {"subject", "\u3000 Quarterly  plan\n\u0085"}}),
            R"({"updated":true})");
  EXPECT_TRUE(asked());
  EXPECT_EQ(pending("thread"), (std::vector<Row>{{"t"}}));
  auto stored = rows("SELECT thread_subject FROM thread");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0][0].as_text());
  const std::string sealed = *stored[0][0].as_text();
  auto parts = sealed_field::parse(sealed);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->key_version, 7u);

  EXPECT_EQ(decrypt("t", sealed), R"([{"thread_subject":"Quarterly  plan"}])");
  // Bound to its row and its column: under another row id it does not open.
  EXPECT_EQ(decrypt("u", sealed), "[null]");

  // Every call draws a new row key.
  EXPECT_EQ(call("mail_local_set_subject", {{"id", "t"}, {"subject", "Quarterly  plan"}}),
            R"({"updated":true})");
  EXPECT_TRUE(asked());
  auto again = sealed_field::parse(*rows("SELECT thread_subject FROM thread")[0][0].as_text());
  ASSERT_TRUE(again);
  EXPECT_NE(again->wrapped_key, parts->wrapped_key);

  for (const char* blank : {"", " \t\n", "\u2003\u00a0"}) {
    EXPECT_EQ(call("mail_local_set_subject", {{"id", "t"}, {"subject", blank}}),
              "error: invalid input: Subject is required");
    EXPECT_FALSE(asked());
  }
}

TEST(SealFields, OneRowKeyPerCallForEveryField) {
  testing::MailKeyring ring({1, 2});
  const MailKeys keys = ring.opened({2, 1});
  auto sealed = subject::seal_fields(keys, "d1", {{"message_subject", "Hi"}, {"message_body", ""}});
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 2u);
  auto a = sealed_field::parse((*sealed)[0]);
  auto b = sealed_field::parse((*sealed)[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_version, 2u);
  EXPECT_EQ(a->wrapped_key, b->wrapped_key);
  EXPECT_EQ(b->key_version, 2u);

  EXPECT_EQ(subject::seal_fields({}, "d1", {{"x", "y"}}).error().to_string(),
            "crypto error: no mail key on this device");
}

}  // namespace
}  // namespace vemo::local_mail
