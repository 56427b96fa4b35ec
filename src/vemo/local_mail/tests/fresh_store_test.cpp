// The local-mail commands on an unlocked store that has never synced: the mail tables come
// with the first sync connection, so every reader answers as for an empty store and every
// writer still refuses, instead of a "no such table" failure.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::local_mail {
namespace {

using nlohmann::json;

class FreshStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vemo::init(host_.root() / "data");
    ASSERT_TRUE(made) << made.error().to_string();
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
  }

  // The reply as text: its JSON, or "error: " and the failure text.
  std::string call(const std::string& name, json args, app_lib::Bytes raw = {},
                   app_lib::Headers headers = {}) {
    auto f = args.is_null() ? host_.invoke_raw(name, std::move(raw), std::move(headers))
                            : host_.invoke(name, std::move(args), std::move(headers));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no reply";
    app_lib::Reply r = f.get();
    return r.kind == app_lib::Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }

  app_lib::TestHost host_;
  std::shared_ptr<AppState> state_;
};

TEST_F(FreshStoreTest, ReadersAnswerEmptyAndWritersRefuse) {
  struct Case {
    const char* command;
    json args;
    std::string want;
  };
  const std::string not_synced = "error: database error: local changes aren't synced yet";
  const Case cases[] = {
      {"mail_local_threads", {{"view", "inbox"}}, "[]"},
      {"mail_local_threads", {{"view", "pinned"}, {"page", 2}, {"per_page", 200}}, "[]"},
      {"mail_local_thread_count", {{"view", "archive"}}, "0"},
      {"mail_local_thread", {{"id", "t1"}}, "null"},
      {"mail_local_thread_tags", {{"id", "t1"}}, "[]"},
      {"mail_local_profiles", json::object(), "[]"},
      {"mail_local_preferences", json::object(), "null"},
      {"mail_local_tags", json::object(), "[]"},
      {"mail_local_tagged_threads", {{"tag_id", "g1"}}, "[]"},
      {"mail_local_tagged_count", {{"tag_id", "g1"}}, "0"},
      {"mail_local_contacts", json::object(), "null"},
      {"mail_local_sender_history", {{"message_id", "m1"}, {"from", "a@example.com"}}, "null"},
      {"mail_local_draft_pushed", {{"id", "m1"}}, "true"},
      {"mail_local_stats", json::object(),
       R"({"counts":{"attachments":0,"contacts":0,"domains":0,"messages":0,"newest":null,)"
       R"("oldest":null,"profiles":0,"reviewSenders":0,"statuses":{},"threads":0,)"
       R"("views":{"archive":0,"inbox":0,"pinned":0}},"sync":{"blocked":[],)"
       R"("lastSyncedAt":null,"pending":{},"phase":"stopped"}})"},
      {"mail_attachment_keys",
       {{"message_id", "m1"}, {"ids", {"a1", "a2"}}},
       R"({"keys":[],"missing":["a1","a2"]})"},
      {"mail_local_attachments",
       {{"kind", "pdf"}},
       R"({"byKind":{"all":0,"archive":0,"document":0,"image":0,"other":0,"pdf":0,)"
       R"("spreadsheet":0},"page":1,"rows":[],"threads":0,"total":0})"},
      {"mail_local_set_read", {{"id", "t1"}, {"read", true}}, not_synced},
      {"mail_local_set_preferences", {{"changes", {{"darkmode", false}}}}, not_synced},
      {"mail_local_save_draft", {{"draft", {{"subject", "hi"}}}}, not_synced},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.want) << c.command << " " << c.args.dump();
  }
  // No row for the id: the caller is told the file has not reached this device yet.
  EXPECT_EQ(call("mail_open_attachment", nullptr, {1, 2, 3}, {{"x-attachment-id", "a1"}}),
            "error: invalid input: this attachment isn't on this device yet");
  // Reading created nothing: the tables are still the first sync's to make.
  auto row = state_->db->query_one_values(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('thread', 'message', 'attachment')", {});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(**row)[0].as_integer(), 0);
  // The search opens its index, which brings the tables with it; it finds nothing either.
  EXPECT_EQ(call("mail_local_search", {{"query", {{"term", "invoice"}}}}), "[]");
}

}  // namespace
}  // namespace vemo::local_mail
