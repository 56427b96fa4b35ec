// Two devices of one owner, each the whole application in an in-process shell host with its
// own data directory, set up as the program sets itself up (the store opened, the state
// registered, the search indexer's hooks installed). A registers the owner with a server, B
// joins and is approved by A, and from then on both sync the thirteen mail tables through the
// reference hub over a loopback WebSocket. The server's side of the registration is played
// here with the client's own sealing primitives (the enrolment test checks those against an
// independent implementation); what is checked is that everything the interface does on one
// device, through the router, reaches the other: a sync run that starts from the
// registration itself and completes a cycle, a new sealed subject that B opens and finds in
// its search once its own indexer has run, and tags that B lists, counts and filters by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tags_write.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/mail_hub_tables.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
using app_lib::Reply;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnwick_test_support::eventually;
using tarnwick_test_support::mail_hub_tables;
using tarnwick_test_support::ReferenceHub;

// One device: the application's state registered by the program's own setup step, with the
// supervisor's watch ticking every 100 ms instead of every 2 s.
class Device {
 public:
  Device() {
    std::expected<void, std::string> set_up;
    host_.on_main_thread([&] { set_up = app_lib::init_app_state(host_.app()); });
    if (!set_up) throw std::runtime_error(set_up.error());
    state_ = host_.app().state<AppState>();
    auto tuning = std::make_shared<SyncTuning>();
    tuning->timing.tick = milliseconds(100);
    host_.app().manage(tuning);
  }
  ~Device() {
    host_.on_main_thread([&] { state_->sync_service.stop([](std::string_view, json) {}); });
    if (auto task =
            std::dynamic_pointer_cast<SupervisorHandle>(state_->sync_service.supervisor_task())) {
      EXPECT_TRUE(task->wait_finished(seconds(30)));
    }
  }

  Reply call(const std::string& name, json payload) {
    auto reply = host_.invoke(name, std::move(payload));
    if (reply.wait_for(seconds(60)) != std::future_status::ready) {
      throw std::runtime_error(name + ": no reply");
    }
    return reply.get();
  }
  // The command's value; a failure fails the test with its text.
  json ok(const std::string& name, json payload = json::object()) {
    Reply r = call(name, std::move(payload));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.error;
    return r.value;
  }

  std::int64_t count(const std::string& sql) {
    auto row = state_->db->query_one_values(sql, {});
    if (!row || !*row) return -1;
    const auto* n = (**row)[0].as_integer();
    return n ? *n : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto row = state_->db->query_one_values(sql, {});
    if (!row || !*row) return std::nullopt;
    const auto* t = (**row)[0].as_text();
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  // Idle after a completed cycle, with nothing left to push.
  bool synced() {
    const auto s = state_->sync_service.status();
    return s.phase == SyncPhase::Idle && s.last_synced_at &&
           count("SELECT COUNT(*) FROM vemosync_pending") == 0;
  }
  // Every thread indexed with all its fields opened, and no mark waiting: what this
  // device's background indexer leaves once it has caught up.
  bool indexed() {
    return count("SELECT COUNT(*) FROM mail_search_dirty") == 0 &&
           count("SELECT COUNT(*) FROM mail_search_doc WHERE complete = 1") ==
               count("SELECT COUNT(*) FROM thread");
  }
  std::vector<json> statuses() {
    std::vector<json> out;
    for (const auto& e : host_.events().events()) {
      if (e.name == "sync-status") out.push_back(e.payload);
    }
    return out;
  }
  // The ids of the documents a listing or a search answered.
  std::vector<std::string> ids(const std::string& name, json payload) {
    std::vector<std::string> out;
    for (const auto& doc : ok(name, std::move(payload))) out.push_back(doc["id"]);
    return out;
  }

  AppState& state() { return *state_; }

 private:
  app_lib::TestHost host_;
  std::shared_ptr<AppState> state_;
};

// A sealed-field text for one column of one row, under a fresh row key wrapped for the
// account's mail key of version 1: mail as it arrives from the server.
std::string sealed(const cc::Key32& mail_public, const std::string& row_id,
                   const std::string& column, const std::string& plain) {
  const auto key = mail_crypto::random_key();
  auto wrapped = mail_crypto::wrap_key(key.span(), mail_public);
  if (!wrapped) throw std::runtime_error(wrapped.error().to_string());
  auto text = sealed_field::seal(key.span(), *wrapped, 1, plain, row_id, column);
  if (!text) throw std::runtime_error(text.error().to_string());
  return *text;
}

class CrossDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hub_.start()); }
  void TearDown() override {
    b_.reset();
    a_.reset();
    hub_.stop();
  }

  std::string server_url() const { return "http://127.0.0.1:" + std::to_string(hub_.port()); }

  // Device A: master password, the owner's registration with the server, the account's
  // mail key created and loaded. The hub knows A's device once the server has answered.
  void register_owner() {
    a_->ok("vemo_setup_password", {{"password", "owner password A"}});
    owner_ = a_->ok("vemo_init_prepare", {{"server_url", server_url()}});
    hub_.add_device("device-a", "token-a");
    EXPECT_EQ(
        a_->ok("vemo_init_finalize", {{"server_id", owner_["server_id"]},
                                      {"device_id", "device-a"},
                                      {"device_token", "token-a"},
                                      {"server_public_key", cc::b64_encode(server_.public_key)}}),
        nullptr);
    EXPECT_EQ(a_->ok("vemo_set_owner_created"), nullptr);
    const json setup = a_->ok("mail_prepare_setup");
    auto mail_public = cc::ecdh::decode_b64_32(setup["public_key"].get<std::string>(), "mail");
    ASSERT_TRUE(mail_public);
    mail_public_ = *mail_public;
    // The server stores the grants and numbers the key 1.
    EXPECT_EQ(
        a_->ok("mail_load_keys",
               {{"grants", json::array({{{"version", 1},
                                         {"wrapped_key", setup["grants"][0]["wrapped_key"]}}})}}),
        1);
  }

  // Device B: its own password, the join, A's approval, the device token the server seals
  // for B, and the mail keys A granted.
  void join_second_device() {
    b_->ok("vemo_setup_password", {{"password", "joiner password B"}});
    const json join = b_->ok("vemo_join_prepare", {{"server_url", server_url()}});
    b_->ok("vemo_join_store_pending", {{"server_id", join["server_id"]},
                                       {"device_id", "device-b"},
                                       {"pending_token", "pending-b"}});
    const json approval =
        a_->ok("vemo_prepare_approval", {{"device_public_key", join["device_public_key"]}});
    // The server's static exchange with B's device key.
    auto b_public = cc::ecdh::decode_b64_32(join["device_public_key"].get<std::string>(), "b");
    ASSERT_TRUE(b_public);
    auto shared = cc::ecdh::shared_secret_32(server_.private_key.span(), *b_public);
    ASSERT_TRUE(shared);
    auto token = cc::xchacha::xchacha20_encrypt(shared->span(), cc::as_bytes("token-b"));
    ASSERT_TRUE(token);
    hub_.add_device("device-b", "token-b");
    EXPECT_EQ(b_->ok("vemo_join_finalize",
                     {{"server_id", join["server_id"]},
                      {"encrypted_device_token", cc::b64_encode(*token)},
                      {"server_public_key", cc::b64_encode(server_.public_key)},
                      {"encrypted_master_key", approval["encrypted_master_key"]},
                      {"main_device_public_key", owner_["device_public_key"]},
                      {"encrypted_content_dek", approval["encrypted_content_dek"]}}),
              nullptr);
    EXPECT_EQ(b_->ok("mail_load_keys", {{"grants", approval["mail_grants"]}}), 1);
  }

  // A thread of the owner's mail with one accepted message, both sealed, as the hub's own
  // change.
  void hub_thread(const std::string& id, const std::string& subject, const std::string& body) {
    const std::string message = "m-" + id;
    hub_.put_row("thread",
                 {{"thread_id", id},
                  {"thread_subject", sealed(mail_public_, id, "thread_subject", subject)},
                  {"thread_updated", "2026-12-20T10:00:00.000Z"}},
                 1000);
    hub_.put_row("message",
                 {{"message_id", message},
                  {"message_thread_id", id},
                  {"message_text", sealed(mail_public_, message, "message_text", body)},
                  {"message_status", "accepted"}},
                 1000);
  }

  // Both devices registered, holding the hub's threads t1 and t2, idle with nothing queued.
  void both_devices_with_two_threads() {
    register_owner();
    hub_thread("t1", "Original subject", "The quarterly figures are attached");
    hub_thread("t2", "Lunch", "Shall we meet at noon");
    join_second_device();
    ASSERT_TRUE(eventually([&] {
      return a_->synced() && b_->synced() && a_->count("SELECT COUNT(*) FROM message") == 2 &&
             b_->count("SELECT COUNT(*) FROM message") == 2;
    }));
  }

  ReferenceHub hub_{mail_hub_tables()};
  const cc::DeviceKeyPair server_ = cc::generate_device_keypair();
  json owner_;  // A's answer to vemo_init_prepare
  cc::Key32 mail_public_{};
  // Ended before the hub stops, so no sync run outlives it.
  std::unique_ptr<Device> a_ = std::make_unique<Device>();
  std::unique_ptr<Device> b_ = std::make_unique<Device>();
};

TEST_F(CrossDevice, TheOwnersRegistrationStartsARunThatCompletesACycle) {
  // The account's profile is on the hub before this device exists.
  hub_.put_row("profile", {{"profile_id", "p1"}, {"profile_email", "owner@example.org"}}, 1000);
  register_owner();
  ASSERT_TRUE(eventually([&] { return a_->synced(); }));
  const auto statuses = a_->statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front()["phase"], "connecting");
  EXPECT_TRUE(statuses.back()["last_synced_at"].is_number()) << statuses.back().dump();
  // The run speaks for the device the server registered, with the token it issued, and its
  // first cycle brought the hub's row down.
  const auto received = hub_.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front()["type"], "auth");
  EXPECT_EQ(received.front()["payload"]["device_id"], "device-a");
  EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                          [](const json& r) { return r["type"] == "pull_changes"; }));
  EXPECT_EQ(a_->text("SELECT profile_email FROM profile WHERE profile_id = 'p1'"),
            "owner@example.org");
  // The mail tables exist and the run goes on: the hub's next change arrives and opens.
  hub_thread("t1", "Welcome aboard", "First message");
  ASSERT_TRUE(eventually([&] { return a_->count("SELECT COUNT(*) FROM message") == 1; }));
  EXPECT_EQ(a_->ok("mail_local_thread", {{"id", "t1"}})["subject"], "Welcome aboard");

  // The joining device's registration starts its own run in the same way.
  join_second_device();
  ASSERT_TRUE(
      eventually([&] { return b_->synced() && b_->count("SELECT COUNT(*) FROM message") == 1; }));
  EXPECT_EQ(b_->ok("mail_local_thread", {{"id", "t1"}})["subject"], "Welcome aboard");
}

// A device's first sync fills an empty store without the statistics' triggers; the run
// makes the counts once the cycle is done, before any read asks for them, and they agree
// with the plain view counts.
TEST_F(CrossDevice, AFirstSyncMakesTheStatisticsCountsAfterIt) {
  register_owner();
  hub_thread("t1", "Original subject", "The quarterly figures are attached");
  hub_thread("t2", "Lunch", "Shall we meet at noon");
  join_second_device();
  ASSERT_TRUE(eventually([&] {
    return b_->synced() && b_->count("SELECT COUNT(*) FROM message") == 2 &&
           b_->count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mail_stats_layout'") == 1;
  }));
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mail_stats_deferred'"), 0);
  const json stats = b_->ok("mail_local_stats", json::object());
  EXPECT_EQ(stats["counts"]["threads"], 2);
  EXPECT_EQ(stats["counts"]["messages"], 2);
  for (const char* view : {"inbox", "pinned", "archive"}) {
    EXPECT_EQ(stats["counts"]["views"][view], b_->ok("mail_local_thread_count", {{"view", view}}))
        << view;
  }
  EXPECT_EQ(
      stats["counts"]["views"]["inbox"].get<int>() + stats["counts"]["views"]["archive"].get<int>(),
      2);
}

TEST_F(CrossDevice, ASubjectSetOnOneDeviceOpensAndIsFoundOnTheOther) {
  both_devices_with_two_threads();
  // B's own indexer has caught up with what it pulled.
  ASSERT_TRUE(eventually([&] { return b_->indexed(); }));
  EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"term", "original"}}}}),
            std::vector<std::string>{"t1"});

  EXPECT_EQ(
      a_->ok("mail_local_set_subject", {{"id", "t1"}, {"subject", "Budget review \u00e9t\u00e9"}}),
      json::parse(R"({"updated":true})"));
  const auto stored_on_a = a_->text("SELECT thread_subject FROM thread WHERE thread_id = 't1'");
  ASSERT_TRUE(stored_on_a);
  // B holds exactly the sealed text A wrote; its apply marked the thread for indexing, and
  // B's indexer (woken by the data watch, not by a search) clears the mark.
  ASSERT_TRUE(eventually([&] {
    return b_->text("SELECT thread_subject FROM thread WHERE thread_id = 't1'") == stored_on_a;
  }));
  ASSERT_TRUE(eventually([&] { return b_->indexed(); }));
  EXPECT_EQ(b_->ok("mail_local_thread", {{"id", "t1"}})["subject"], "Budget review \u00e9t\u00e9");

  using Ids = std::vector<std::string>;
  const std::pair<const char*, Ids> searches[] = {
      {"budget", {"t1"}},         // the new subject
      {"\u00c9T\u00c9", {"t1"}},  // upper case, non-ASCII
      {"quarterly", {"t1"}},      // the message text is still indexed
      {"original", {}},           // the old subject's words are gone
      {"noon", {"t2"}},           // the other thread as it was
  };
  for (const auto& [term, ids] : searches) {
    EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"term", term}}}}), ids) << term;
  }
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM vemosync_pending"), 0);
}

TEST_F(CrossDevice, TagsMadeOnOneDeviceAreListedCountedAndSearchedOnTheOther) {
  both_devices_with_two_threads();
  const std::string blue(local_mail::tags::TAG_PALETTE[0].second);
  const std::string green(local_mail::tags::TAG_PALETTE[2].second);
  const json made = a_->ok("mail_local_create_tag", {{"name", "  Work "}, {"color", blue}});
  const std::string tag = made["id"];
  EXPECT_EQ(a_->ok("mail_local_set_tagged",
                   {{"thread_ids", {"t1", "t2", "gone"}}, {"tag_id", tag}, {"tagged", true}}),
            json::parse(R"({"changed":2,"missing":["gone"]})"));
  // The name travels sealed.
  const auto stored = a_->text("SELECT tag_name FROM tag");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("Work"), std::string::npos);

  auto b_tags = [&] { return b_->ok("mail_local_tags"); };
  ASSERT_TRUE(eventually([&] {
    const json listed = b_tags();
    return listed.size() == 1 && listed[0]["count"] == 2;
  })) << b_tags().dump();
  json listed = b_tags()[0];
  EXPECT_EQ(listed["id"], tag);
  EXPECT_EQ(listed["name"], "Work");
  EXPECT_EQ(listed["color"], blue);
  EXPECT_EQ(b_->ids("mail_local_tagged_threads", {{"tag_id", tag}}),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(b_->ok("mail_local_tagged_count", {{"tag_id", tag}}), 2);
  EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"tag", {"work"}}}}}),
            (std::vector<std::string>{"t1", "t2"}));

  // Renamed, recoloured and taken off one thread on A. B has the old name in its cache of
  // opened names; the new sealed text must replace it, not be hidden by it.
  a_->ok("mail_local_update_tag", {{"id", tag}, {"name", "Projects"}, {"color", green}});
  a_->ok("mail_local_set_tagged", {{"thread_ids", {"t2"}}, {"tag_id", tag}, {"tagged", false}});
  ASSERT_TRUE(eventually([&] {
    const json now = b_tags();
    return now.size() == 1 && now[0]["name"] == "Projects" && now[0]["count"] == 1;
  })) << b_tags().dump();
  EXPECT_EQ(b_tags()[0]["color"], green);
  EXPECT_EQ(b_->ids("mail_local_tagged_threads", {{"tag_id", tag}}),
            std::vector<std::string>{"t1"});
  EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"tag", {"projects"}}}}}),
            std::vector<std::string>{"t1"});
  EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"tag", {"work"}}}}}),
            std::vector<std::string>{});

  // Deleted on A (a soft delete, links kept): gone from B's listing and its tag filter.
  EXPECT_EQ(a_->ok("mail_local_delete_tag", {{"id", tag}}), true);
  ASSERT_TRUE(eventually([&] { return b_tags().empty(); })) << b_tags().dump();
  EXPECT_EQ(b_->ids("mail_local_search", {{"query", {{"tag", {"projects"}}}}}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace vemo
