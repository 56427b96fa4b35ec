// The thread-view commands end to end through the in-process shell host and the real
// application state: argument errors, the locked refusal, and the answers over a seeded
// store with sealed fields.
#include "src/vemo/local_mail/view_command_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Reply;
using nlohmann::json;
using testing::insert;

// Tests compare this whole text after the "error: " prefix, so a change of its wording in the
// commands has to be made here too.
constexpr const char* kLocked = "locked: master key not in memory";

// Runs the production command rows against a real state kept under the host's own root directory.
// A fresh fixture holds neither data keys nor mail keys, so each test begins locked and has to
// call unlock() before it can expect an answer from the store.
class ViewCommands : public ::testing::Test {
 protected:
  // Failure is thrown because gtest's ASSERT macros cannot be used in a constructor. The state is
  // made after the host, whose root holds its data directory, and is handed to the app before a
  // test can invoke a command that asks for it.
  ViewCommands() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    testing::create_mail_tables(*state_->db);
  }

  // Puts both kinds of key in memory: the data keys, which end the locked refusal, and version 1
  // of the mail keys. The data keys can be random because the seeded fields are sealed with ring_,
  // not with them. The mail keys are replaced under their own mutex.
  void unlock() {
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }

  // Waits at most 30 seconds, so a command that never replies ends its test with an error naming
  // the command instead of hanging the run.
  Reply call(const std::string& name, json args) {
    auto f = host_.invoke(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no reply from " + name);
    }
    return f.get();
  }
  // Turns either kind of reply into one comparable string. A successful string value is dumped
  // with its quotes, so it cannot be mistaken for a failure, which starts with a bare "error: ".
  static std::string text(const Reply& r) {
    return r.kind == Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  }

  // Declared before host_, which keeps its address: members are built in this order and destroyed
  // in reverse, so the router outlives the host.
  app_lib::Router router_{commands::view_command_rows<AppState>()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  testing::MailKeyring ring_{{1}};
};

// Nothing is unlocked here, so a reply that names an argument shows that the arguments were
// decoded before the lock was looked at. The other order would answer the locked text in each
// case.
TEST_F(ViewCommands, ArgumentErrorsComeBeforeTheLockCheck) {
  // `reply` is compared as a prefix, which leaves the decoder's own wording after the command name
  // free. The cases show that nothing is coerced: the text "2" is no page number, -1 and 2.5 are
  // no page sizes, and both view names and argument keys are case-sensitive, so "Inbox" is refused
  // and "ID" counts as a missing `id`.
  struct Case {
    const char* command;
    json args;
    const char* reply;
  } cases[] = {
      {"mail_local_thread", json::object(),
       "error: invalid args `id` for command `mail_local_thread`: command mail_local_thread "
       "missing required key id"},
      {"mail_local_threads",
       {{"view", "inbox"}, {"page", "2"}},
       "error: invalid args `page` for command `mail_local_threads`: "},
      {"mail_local_threads",
       {{"view", "inbox"}, {"per_page", -1}},
       "error: invalid args `per_page` for command `mail_local_threads`: "},
      {"mail_local_threads",
       {{"view", "inbox"}, {"per_page", 2.5}},
       "error: invalid args `per_page` for command `mail_local_threads`: "},
      {"mail_local_thread_count",
       {{"view", "Inbox"}},
       "error: invalid args `view` for command `mail_local_thread_count`: "},
      {"mail_local_thread_tags",
       {{"ID", "t1"}},
       "error: invalid args `id` for command `mail_local_thread_tags`: command "
       "mail_local_thread_tags missing required key id"},
  };
  for (const auto& c : cases) {
    const std::string got = text(call(c.command, c.args));
    EXPECT_TRUE(got.starts_with(c.reply)) << c.command << " " << c.args.dump() << ": " << got;
  }
}

TEST_F(ViewCommands, EveryCommandIsRefusedWhileLocked) {
  // Mail keys loaded but no data key: still locked.
  {
    // The inner block gives the mutex back before the first command is invoked, so no command can
    // wait on a lock held by the test.
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }
  // The arguments are valid and the store is empty, so without the lock check these calls would
  // answer null, an empty list or 0, not an error.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"mail_local_threads", {{"view", "inbox"}}},
           {"mail_local_thread", {{"id", "t1"}}},
           {"mail_local_thread_count", {{"view", "archive"}}},
           {"mail_local_thread_tags", {{"id", "t1"}}},
       }) {
    EXPECT_EQ(text(call(command, args)), std::string("error: ") + kLocked) << command;
  }
  // The same call answers once the keys are in and is refused again after lock(), so the refusal
  // follows the current state and not the state at start-up.
  unlock();
  EXPECT_EQ(text(call("mail_local_thread_count", {{"view", "archive"}})), "0");
  state_->lock();
  EXPECT_EQ(text(call("mail_local_thread_count", {{"view", "archive"}})),
            std::string("error: ") + kLocked);
}

TEST_F(ViewCommands, AnswersOverASeededStore) {
  unlock();
  auto& db = *state_->db;
  // A sealed value opens only for the row and column it was sealed for, so the thread and the
  // message each need a sealer with their own id.
  const testing::RowSealer t1(ring_, 1, "t1");
  const testing::RowSealer m1(ring_, 1, "m1");
  // The far-future time keeps the thread newer than the inbox cutoff on whatever day the test
  // runs. Columns left out here show up as null or false in the document.
  insert(db, "thread",
         {{"thread_id", "t1"},
          {"thread_subject", t1.seal("thread_subject", "Lunch")},
          {"thread_updated", "2999-01-01T00:00:00.000Z"}});
  // The accepted message is what makes the thread listable, and its `new` flag is what makes the
  // whole thread new.
  insert(db, "message",
         {{"message_id", "m1"},
          {"message_thread_id", "t1"},
          {"message_subject", m1.seal("message_subject", "Lunch?")},
          {"message_status", "accepted"},
          {"message_new", 1}});
  insert(db, "tag", {{"tag_id", "g1"}});
  insert(db, "thread_tag",
         {{"thread_tag_id", "tt1"},
          {"thread_tag_thread_id", "t1"},
          {"thread_tag_tag_id", "g1"},
          {"thread_tag_removed", 0}});
  // Members are in alphabetical order because nlohmann's default object sorts its keys. A thread
  // without a profile still carries a profile object, with each member null.
  const std::string doc =
      R"({"created":null,"deleted":null,"done":false,"id":"t1","messages":[{"arrived":null,)"
      R"("bcc":[],"body":null,"cc":[],"created":null,"files":[],"from":[],"headers":null,)"
      R"("id":"m1","isHtml":false,"messageId":null,"new":true,"quote":null,"senderAuth":null,)"
      R"("sent":null,"status":"accepted","subject":"Lunch?","text":null,"to":[],)"
      R"("updated":null}],"new":true,"pin":false,"pinned":false,"profile":{"access":null,)"
      R"("email":null,"id":null,"label":null},"profile_id":null,"subject":"Lunch",)"
      R"("tags":["g1"],"updated":"2999-01-01T00:00:00.000Z"})";

  EXPECT_EQ(text(call("mail_local_thread", {{"id", "t1"}})), doc);
  // An unknown thread is an answer of null and not a failure, while its tags, asked for below, are
  // an empty list.
  EXPECT_EQ(text(call("mail_local_thread", {{"id", "nope"}})), "null");
  // An explicit null page counts as no page given, and the listing wraps the very document that
  // the single lookup returns.
  EXPECT_EQ(text(call("mail_local_threads", {{"view", "inbox"}, {"page", nullptr}})),
            "[" + doc + "]");
  // Only one thread is listable, so page 2 is empty even at the smallest page size of one row.
  EXPECT_EQ(text(call("mail_local_threads", {{"view", "inbox"}, {"page", 2}, {"per_page", 0}})),
            "[]");
  EXPECT_EQ(text(call("mail_local_threads", {{"view", "archive"}})), "[]");
  EXPECT_EQ(text(call("mail_local_thread_count", {{"view", "inbox"}})), "1");
  EXPECT_EQ(text(call("mail_local_thread_tags", {{"id", "t1"}})), R"(["g1"])");
  EXPECT_EQ(text(call("mail_local_thread_tags", {{"id", "nope"}})), "[]");

  // A store failure reaches the interface as the store's text.
  ASSERT_TRUE(db.execute("DROP TABLE message_participant"));
  EXPECT_EQ(text(call("mail_local_thread", {{"id", "t1"}})),
            "error: database error: Database error: no such table: message_participant");
}

// The frame's other forms, over rows made for this test: a thread write answers its patch
// or null, the tag form hands over the state's tag-name cache, and a work that throws
// answers the pool's failure text.
std::vector<app_lib::CommandEntry> frame_rows() {
  using app_lib::Arg;
  using app_lib::State;
  using app_lib::task_command;
  return {
      task_command(
          "t_write",
          [](AppState& state, std::string outcome) -> commands::asio::awaitable<Reply> {
            // The work owns a copy of `outcome`, so it does not depend on the handler's argument
            // while it runs. Its bool decides the reply: true sends the patch, false sends null,
            // and an error sends the error's text.
            auto work = [outcome](vemo_sync_core::SyncDb&, const MailKeys&) -> AppResult<bool> {
              if (outcome == "fail") return app_fail(AppError::database("Database error: full"));
              return outcome == "changed";
            };
            json patch = {{"id", "t1"}, {"done", true}};
            auto pending = commands::write_thread(state, std::move(work), std::move(patch));
            co_return co_await std::move(pending);
          },
          State<AppState>{}, Arg<std::string>{"outcome"}),
      task_command(
          "t_tags",
          [](AppState& state) -> commands::asio::awaitable<Reply> {
            // Compared by address with the cache the work receives, so a copy with equal contents
            // would not pass.
            auto expected = state.tag_names.get();
            auto work = [expected](
                            vemo_sync_core::SyncDb&, const MailKeys& keys,
                            const std::shared_ptr<SharedTagNames>& names) -> AppResult<json> {
              return json{{"same", names.get() == expected}, {"keys", keys.size()}};
            };
            auto pending = commands::with_tags(state, std::move(work));
            co_return co_await std::move(pending);
          },
          State<AppState>{}),
      task_command(
          "t_throw",
          [](AppState& state) -> commands::asio::awaitable<Reply> {
            auto work = [](vemo_sync_core::SyncDb&, const MailKeys&) -> AppResult<json> {
              // The quotes inside the message let the test see that the failure text escapes them.
              throw std::runtime_error("boom \"x\"");
            };
            auto pending = commands::with_mail(state, std::move(work));
            co_return co_await std::move(pending);
          },
          State<AppState>{}),
  };
}

// Checks the shared wrappers on their own, with handlers whose outcome the test picks.
TEST(CommandFrame, WriteTagsAndFaultForms) {
  app_lib::Router router(frame_rows());
  app_lib::TestHost host(&router);
  auto made = vemo::init(host.root() / "data");
  ASSERT_TRUE(made);
  std::shared_ptr<AppState> state(std::move(*made));
  host.app().manage(state);
  const auto reply = [&](const std::string& name, json args) {
    Reply r = host.invoke(name, std::move(args)).get();
    return r.kind == Reply::Kind::Failure ? "error: " + r.error : r.value.dump();
  };
  // Even a work that would report a change is refused while locked, so no patch is sent.
  EXPECT_EQ(reply("t_write", {{"outcome", "changed"}}), std::string("error: ") + kLocked);
  // Only the data keys go in. That is enough to pass the lock check, and it is why t_tags below
  // reports zero mail keys.
  state->install_keys(vemo_client::SecretBytes::random(32), vemo_client::SecretBytes::random(32));
  EXPECT_EQ(reply("t_write", {{"outcome", "changed"}}), R"({"done":true,"id":"t1"})");
  EXPECT_EQ(reply("t_write", {{"outcome", "same"}}), "null");
  // The handler supplied "Database error: full"; the lower-case prefix in front of it comes from
  // the error's kind.
  EXPECT_EQ(reply("t_write", {{"outcome", "fail"}}), "error: database error: Database error: full");
  EXPECT_EQ(reply("t_tags", json::object()), R"({"keys":0,"same":true})");
  const std::string thrown = reply("t_throw", json::object());
  // Only the two ends are compared, since the part between them identifies the task and is not
  // fixed by the test.
  EXPECT_TRUE(thrown.starts_with("error: task ")) << thrown;
  EXPECT_TRUE(thrown.ends_with(R"( panicked with message "boom \"x\"")")) << thrown;
}

}  // namespace
}  // namespace vemo::local_mail
