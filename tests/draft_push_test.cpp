// A saved draft reaches the hub: the application's store syncs its thirteen mail tables with
// the reference hub over a real WebSocket on 127.0.0.1, and "mail_local_draft_pushed" turns
// true once the engine has pushed the draft's rows and deleted them from the pending queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/vemo/local_mail/contacts.hpp"
#include "src/vemo/local_mail/tests/editing_fixture.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/mail_hub_tables.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"

namespace vemo::local_mail {
namespace {

using nlohmann::json;
using tarnwick_test_support::eventually;
using tarnwick_test_support::mail_hub_tables;
using tarnwick_test_support::IoThread;
using tarnwick_test_support::ReferenceHub;
using testing::insert;

// Seeds an account with one accepted message, lets the engine drain its queue, then saves a reply
// and follows that draft's rows from the pending queue to the hub. The draft must read as unpushed
// before the requested cycle and as pushed after it.
TEST(DraftPush, PushedOnceTheEngineHasPushedItsRows) {
  ReferenceHub hub(mail_hub_tables());
  hub.add_device("dev-1", "tok-1");
  ASSERT_TRUE(hub.start());

  testing::EditingStore store(false);
  store.unlock();
  store.profile("p1", "me@home.org", true);
  insert(store.db(), "thread", {{"thread_id", "t1"}, {"thread_profile_id", "p1"}});
  // The references hold one entry with a space inside it and one repeat, which the reply saved
  // below has to sort out.
  insert(store.db(), "message",
         {{"message_id", "m1"},
          {"message_thread_id", "t1"},
          {"message_status", "accepted"},
          {"message_message_id", "<c@x>"},
          {"message_references", "<a@x> <j@x y> <b@x> <a@x>"}});

  IoThread io;
  vemo_sync_core::SyncConfig config = vemo_sync_core::SyncConfig::application();
  config.sync_interval_secs = 3600;  // cycles on request only, after the first
  auto builder = vemo_sync_core::VemoSyncBuilder()
                     .database(store.state().db)
                     .device_id("dev-1")
                     .token(vemo_sync_core::SecretText::copy_of("tok-1"))
                     .hub_url(hub.url())
                     .config(config);
  // Each call consumes the builder and hands it back, so the result has to be assigned again
  // before the next table is added.
  for (auto& table : synced_table_configs()) builder = std::move(builder).table(std::move(table));
  auto built = io.run(std::move(builder).build());
  ASSERT_TRUE(built) << built.error().to_string();
  auto client = std::make_unique<vemo_sync_core::VemoSync>(std::move(*built));
  ASSERT_TRUE(client->init());
  io.run(client->start());
  // The first cycle pushes the seeded rows.
  ASSERT_TRUE(eventually([&] {
    // Both conditions matter: an empty queue makes the later counts speak for the draft alone, and
    // an idle engine means the save does not land in a running cycle.
    return store.scalar("SELECT COUNT(*) FROM vemosync_pending") == 0 &&
           client->state() == vemo_sync_core::SyncState::Idle;
  }));

  const json doc = store.call_json(
      "mail_local_save_draft",
      {{"draft", json::parse(R"({"replyTo":"m1","to":[["New@x.org","New"]],"subject":"Re: hi",
                                 "body":"text"})")}});
  const std::string id = doc["id"];
  EXPECT_EQ(doc["inReplyTo"], "<c@x>");
  // The reply's chain is the parent's references with "<j@x y>" dropped and the second "<a@x>"
  // left out, followed by the parent's own id "<c@x>".
  EXPECT_EQ(store.scalar("SELECT message_references FROM message WHERE message_id = ?", {id}),
            "<a@x> <b@x> <c@x>");
  const std::string contact = contacts::contact_id_for("p1", "new@x.org");
  // The contact's queue entry is stamped 1, not with the time of the save.
  EXPECT_EQ(store.scalar("SELECT updated_at FROM vemosync_pending WHERE record_id = ?", {contact}),
            1);
  // With the interval at an hour and no cycle requested yet, the draft's rows are still queued
  // here.
  EXPECT_EQ(store.call("mail_local_draft_pushed", {{"id", id}}), "false");

  client->request_sync();
  ASSERT_TRUE(eventually([&] {
    return store.call("mail_local_draft_pushed", {{"id", id}}) == "true";
  }));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM vemosync_pending"), 0);
  auto message = hub.row("message", id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->values["message_status"], "draft");
  EXPECT_EQ(message->values["message_in_reply_to"], "<c@x>");
  auto made = hub.row("contact", contact);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->values["contact_email"], "new@x.org");
  // No participant was inserted for m1, so both rows belong to the draft.
  EXPECT_EQ(hub.live_ids("message_participant").size(), 2u);

  // The engine is stopped while its I/O thread still runs; the client, declared after that thread,
  // is then destroyed before it.
  io.run(client->stop());
}

}  // namespace
}  // namespace vemo::local_mail
