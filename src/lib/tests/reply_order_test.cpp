// The members of every answer whose form is fixed come out in that form's order, as the
// interface receives them: one enrolled device driven through the program's command table,
// each reply's text compared member by member (names and order at every level; values left
// out). Records with declared fields keep their declared order; the documents assembled at
// run time (statistics, thread patches) keep their keys in byte order.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sync_reset.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace {

using app_lib::Bytes;
using app_lib::Headers;
using app_lib::Reply;
using nlohmann::json;
using nlohmann::ordered_json;
namespace cc = vemo_client::crypto;

// A value's members with their values left out: every scalar but null is written as 0, so
// two texts are equal exactly when they hold the same members in the same order.
std::string skeleton(const ordered_json& v) {
  std::string out;
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ',';
      out += ordered_json(it.key()).dump() + ":" + skeleton(it.value());
    }
    return out + '}';
  }
  if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + skeleton(v[i]);
    return out + ']';
  }
  return v.is_null() ? "null" : "0";
}

// The fields object that opens a framed reply, read in the order its text gives.
ordered_json frame_fields(const Reply& r) {
  if (r.kind != Reply::Kind::Bytes || r.body.size() < 4) return "not a frame: " + r.error;
  const std::size_t n = (std::size_t{r.body[0]} << 24) | (std::size_t{r.body[1]} << 16) |
                        (std::size_t{r.body[2]} << 8) | r.body[3];
  return ordered_json::parse(r.body.begin() + 4, r.body.begin() + 4 + n);
}

Bytes frame_content(const Reply& r) {
  const std::size_t n = (std::size_t{r.body[0]} << 24) | (std::size_t{r.body[1]} << 16) |
                        (std::size_t{r.body[2]} << 8) | r.body[3];
  return Bytes(r.body.begin() + 4 + n, r.body.end());
}

class ReplyOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::expected<void, std::string> setup;
    host_.on_main_thread([&] {
      app_lib::register_shell_state(host_.app());
      setup = app_lib::run_setup(host_.app());
    });
    ASSERT_TRUE(setup) << setup.error();
    state_ = host_.app().state<vemo::AppState>();
    ASSERT_NE(state_, nullptr);
  }

  // The reply's value; a failure or a raw reply is a test failure.
  ordered_json value(const std::string& name, json args = json::object()) {
    Reply r = host_.invoke(name, std::move(args)).get();
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.error;
    return r.value;
  }

  // What the first sync leaves in the store: the mail tables with change capture, an owner
  // and a hub that syncs tags.
  void synced() {
    auto& db = *state_->db;
    vemo::local_mail::testing::create_mail_tables(db);
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db, "dev-1", vemo::synced_table_configs()));
    ASSERT_TRUE(vemo::reset_if_new_owner(db, "server-1", "dev-1"));
    ASSERT_TRUE(vemo::create_sync_tables(db));
    ASSERT_TRUE(vemo::record_hub_tags(db, true));
  }

  app_lib::TestHost host_;
  std::shared_ptr<vemo::AppState> state_;
};

TEST_F(ReplyOrder, AnswersAndEventsKeepTheirFormsOrder) {
  struct Case {
    std::string what;
    ordered_json reply;
    std::string members;
  };
  std::vector<Case> cases;
  auto check = [&](std::string what, ordered_json reply, std::string members) {
    cases.push_back({std::move(what), std::move(reply), std::move(members)});
  };

  ASSERT_TRUE(value("vemo_setup_password", {{"password", "correct horse battery"}}).is_null());
  check("vemo_status, no server", value("vemo_status"),
        R"({"has_master_password":0,"unlocked":0,"server":null,"owner_created":0,)"
        R"("device_unlock":null})");

  // The first device of an owner; a server address that gives no hub, so no sync starts.
  const ordered_json init = value("vemo_init_prepare", {{"server_url", "ftp://mail.example"}});
  check("vemo_init_prepare", init,
        R"({"server_id":0,"device_public_key":0,"identifier":0,"canary":0})");
  const cc::DeviceKeyPair server = cc::generate_device_keypair();
  ASSERT_TRUE(
      value("vemo_init_finalize", {{"server_id", init["server_id"]},
                                   {"device_id", "dev-1"},
                                   {"device_token", "token-1"},
                                   {"server_public_key", cc::b64_encode(server.public_key)}})
          .is_null());
  check(
      "vemo_status, joined", value("vemo_status"),
      R"({"has_master_password":0,"unlocked":0,"server":{"id":0,"server_url":0,"device_id":0,)"
      R"("device_identifier":0,"registration_status":0},"owner_created":0,"device_unlock":null})");

  // Mail keys: made, loaded from this device's grant, recovered from the recovery grant.
  const ordered_json setup = value("mail_prepare_setup");
  check("mail_prepare_setup", setup,
        R"({"public_key":0,"recovery_public_key":0,"grants":[{"recipient_id":0,"wrapped_key":0},)"
        R"({"recipient_id":0,"wrapped_key":0}],"recovery_phrase":0})");
  ASSERT_EQ(
      value("mail_load_keys",
            {{"grants", json::array({{{"version", 1},
                                      {"wrapped_key", setup["grants"][0]["wrapped_key"]}}})}}),
      1);
  check(
      "mail_recover",
      value(
          "mail_recover",
          {{"phrase", setup["recovery_phrase"]},
           {"recovery_grants",
            json::array({{{"version", 1}, {"wrapped_key", setup["grants"][1]["wrapped_key"]}}})}}),
      R"([{"version":0,"wrapped_key":0}])");
  const cc::DeviceKeyPair other = cc::generate_device_keypair();
  check("vemo_prepare_approval",
        value("vemo_prepare_approval", {{"device_public_key", cc::b64_encode(other.public_key)}}),
        R"({"encrypted_master_key":0,"encrypted_content_dek":0,)"
        R"("mail_grants":[{"version":0,"wrapped_key":0}]})");
  check("vemo_session_approval", value("vemo_session_approval"),
        R"({"encrypted_dek":0,"mail_keys":[{"version":0,"wrapped":0}]})");
  check("sync_status", value("sync_status"), R"({"phase":0,"last_synced_at":null,"error":null})");

  // The local store after a first sync: tags, links, attachments, statistics, patches.
  synced();
  const ordered_json tag = value("mail_local_create_tag", {{"name", "Work"}, {"color", "#7fb0e0"}});
  check("mail_local_create_tag", tag, R"({"id":0,"name":0,"color":0,"created":0,"count":0})");
  check("mail_local_update_tag",
        value("mail_local_update_tag", {{"id", tag["id"]}, {"name", "Home"}}),
        R"({"id":0,"name":0,"color":0,"created":0,"count":0})");
  check("mail_local_tags", value("mail_local_tags"),
        R"([{"id":0,"name":0,"color":0,"created":0,"count":0}])");
  check("mail_local_set_tagged",
        value("mail_local_set_tagged",
              {{"thread_ids", {"nowhere"}}, {"tag_id", tag["id"]}, {"tagged", true}}),
        R"({"changed":0,"missing":[0]})");
  check("mail_attachment_keys",
        value("mail_attachment_keys", {{"message_id", "m1"}, {"ids", {"a1"}}}),
        R"({"keys":[],"missing":[0]})");

  const Bytes plain{'h', 'e', 'l', 'l', 'o'};
  const Bytes file_name{'a', '.', 't', 'x', 't'};
  const std::string name = cc::b64_encode(file_name);
  check("mail_seal_attachment",
        frame_fields(
            host_.invoke_raw("mail_seal_attachment", plain, Headers{{"x-attachment-name", name}})
                .get()),
        R"({"id":0,"ack":0,"keyVersion":0,"filename":0,"bytes":0})");
  const Reply migrated =
      host_
          .invoke_raw("mail_migration_seal", plain,
                      Headers{{"x-attachment-id", "a1"}, {"x-attachment-name", name}})
          .get();
  const ordered_json fields = frame_fields(migrated);
  check("mail_migration_seal", fields,
        R"({"id":0,"ack":0,"keyVersion":0,"filename":0,"bytes":0,"sha256":0})");
  Reply verified =
      host_
          .invoke_raw("mail_migration_verify", frame_content(migrated),
                      Headers{{"x-attachment-id", "a1"},
                              {"x-attachment-ack", fields.value("ack", "")},
                              {"x-attachment-key-version", fields["keyVersion"].dump()},
                              {"x-attachment-sha256", fields.value("sha256", "")}})
          .get();
  check("mail_migration_verify", verified.value, R"({"ok":0,"reason":null})");

  check("mail_local_stats", value("mail_local_stats"),
        R"({"counts":{"attachments":0,"contacts":0,"domains":0,"messages":0,"newest":null,)"
        R"("oldest":null,"profiles":0,"reviewSenders":0,"statuses":{},"threads":0,)"
        R"("views":{"archive":0,"inbox":0,"pinned":0}},)"
        R"("sync":{"blocked":[],"lastSyncedAt":null,"pending":{"tag":0},"phase":0}})");
  vemo::local_mail::testing::insert(
      *state_->db, "thread",
      {{"thread_id", vemo_sync_core::SqlValue("t1")},
       {"thread_created", vemo_sync_core::SqlValue("2025-01-01T00:00:00.000Z")}});
  check("mail_local_set_done", value("mail_local_set_done", {{"id", "t1"}, {"done", true}}),
        R"({"done":0,"id":0})");
  check("mail_local_set_pinned", value("mail_local_set_pinned", {{"id", "t1"}, {"pinned", true}}),
        R"({"id":0,"pin":0})");

  // Locking stops the sync service, which says so in a "sync-status" event.
  ASSERT_TRUE(value("vemo_lock").is_null());
  auto event = host_.events().wait_for("sync-status", std::chrono::seconds(10));
  ASSERT_TRUE(event.has_value());
  check("sync-status event", *event, R"({"phase":0,"last_synced_at":null,"error":null})");

  for (const auto& c : cases) {
    EXPECT_EQ(skeleton(c.reply), c.members) << c.what << ": " << c.reply.dump();
  }
}

}  // namespace
