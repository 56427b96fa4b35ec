// The rows of the program's own table that exist so far, through the in-process host
// as the interface calls them: the push commands and diag_log's argument checks.
#include <gtest/gtest.h>

#include "push/push.hpp"
#include "src/lib/test_host.hpp"

namespace app_lib {
namespace {

using nlohmann::json;

// Drives commands by name through an in-process host and checks the value or exact error text of
// each Reply. The fixture gives each of its tests a fresh host whose token store is managed in the
// constructor, before the test body runs, and call() waits for each reply, so calls take effect in
// the order written. The tests after the fixture's build their own host or AppHandle instead, to
// reach start-up failures: folders that did not resolve, a database step that reports an error,
// and a data path blocked by a file.
class CommandsTest : public ::testing::Test {
 protected:
  // Start-up registers the empty token store before anything else.
  CommandsTest() { host_.app().manage(std::make_shared<push::LocalTokenStorage>()); }
  // Blocks on the returned future; without a payload the command receives an empty object, not
  // null.
  Reply call(const std::string& name, json payload = json::object()) {
    return host_.invoke(name, std::move(payload)).get();
  }
  TestHost host_;
};

TEST_F(CommandsTest, PushTokenStoreKeepsTheLatestToken) {
  EXPECT_EQ(call("push_token_get").value, nullptr);
  EXPECT_EQ(call("push_token_set", {{"token", "abc"}}).value, nullptr);
  EXPECT_EQ(call("push_token_get").value, "abc");
  EXPECT_EQ(call("push_token_set", {{"token", ""}}).value, nullptr);
  EXPECT_EQ(call("push_token_get").value, "");  // the empty token, not null

  // The argument's type is checked before the store changes: 5 is refused, and the read below
  // still gives the empty token set earlier.
  Reply r = call("push_token_set", {{"token", 5}});
  EXPECT_EQ(r.error,
            "invalid args `token` for command `push_token_set`: expected a string, found the "
            "number 5");
  EXPECT_EQ(call("push_token_get").value, "");
}

TEST_F(CommandsTest, PushInitAndPendingAnswerNull) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("push_init").kind, Reply::Kind::Json);
    EXPECT_EQ(call("push_init").value, nullptr);
    EXPECT_EQ(call("push_take_pending").value, nullptr);
  }
  // The queue is reached through a free function, not through host_. Taking removes the entry, so
  // the second take answers null again and leaves nothing queued.
  push::pending_queue().put(json{{"thread", "t1"}});
  EXPECT_EQ(call("push_take_pending").value, (json{{"thread", "t1"}}));
  EXPECT_EQ(call("push_take_pending").value, nullptr);
}

TEST_F(CommandsTest, TokenReadBeforeMissingState) {
  // The first call lacks both the token and the state, and the error names the token. Only once a
  // token is given does the missing state show.
  TestHost bare;  // no token store registered
  Reply r = bare.invoke("push_token_set", json::object()).get();
  EXPECT_EQ(r.error,
            "invalid args `token` for command `push_token_set`: command push_token_set missing "
            "required key token");
  r = bare.invoke("push_token_set", {{"token", "x"}}).get();
  EXPECT_EQ(r.error,
            "invalid args `state` for command `push_token_set`: the state it needs is not "
            "registered");
}

TEST_F(CommandsTest, DiagLogArguments) {
  EXPECT_EQ(
      call("diag_log", {{"event", "ui.x"}, {"level", "info"}, {"fields", json::object()}}).kind,
      Reply::Kind::Json);
  Reply r = call("diag_log", {{"event", "ui.x"}, {"level", "info"}, {"fields", json::array()}});
  EXPECT_EQ(r.error,
            "invalid args `fields` for command `diag_log`: expected an object, found an array");
  // Here `event` is missing and `level` has the wrong type; the error names `event`, so that one
  // is checked first.
  r = call("diag_log", {{"level", 1}, {"fields", json::object()}});
  EXPECT_EQ(r.error,
            "invalid args `event` for command `diag_log`: command diag_log missing required key "
            "event");
  // A bad name is dropped by the log, never reported.
  EXPECT_EQ(call("diag_log", {{"event", "Bad"}, {"level", "x"}, {"fields", json::object()}}).value,
            nullptr);
}

TEST_F(CommandsTest, UnknownNamesAreTheShellsNotFound) {
  // Names match exactly: another case, a trailing space, a bare prefix, an extra letter and the
  // empty name all miss.
  for (const char* name : {"Push_init", "push_init ", "push", "diag_logs", ""}) {
    EXPECT_EQ(call(name).error, not_found_text(name));
  }
  // The loop compares with the helper's own output, so this literal is what pins the wording.
  EXPECT_EQ(not_found_text("x"), "Command x not found");
}

}  // namespace
}  // namespace app_lib

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "src/lib/setup.hpp"

namespace app_lib {
namespace {

TEST(SetupTest, DiagnosticsFirstThenDatabase) {
  AppHandle homeless({std::unexpected(ShellError{"unknown path: no home"}),
                      std::unexpected(ShellError{"unknown path: no home"})},
                     nullptr, nullptr);
  bool opened = false;
  // The callback would succeed, so the failure can only come from the step before it.
  auto failed = run_setup(homeless, [&](const AppHandle&) -> std::expected<void, std::string> {
    opened = true;
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(opened);  // the database is never opened after a failed diagnostics start
  EXPECT_EQ(setup_failure_text(failed.error()),
            "Failed to setup app: error encountered during setup hook: unknown path: no home");

  TestHost host;
  register_shell_state(host.app());
  EXPECT_EQ(host.invoke("push_token_get", nlohmann::json::object()).get().value, nullptr);
  // The callback's error comes back unchanged; the "Failed to setup app" prefix is added by
  // setup_failure_text.
  auto db_failed = run_setup(host.app(), [](const AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected("database error: unable to open database file");
  });
  EXPECT_EQ(db_failed.error(), "database error: unable to open database file");
}

TEST(SetupTest, AnUnusableDataFolderFailsWithTheSystemsOwnText) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, and t then holds the
  // real folder name.
  std::string t = (std::filesystem::temp_directory_path() / "tarnwick-setup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const std::filesystem::path root = t;
  // A regular file takes the place of the parent folder, so nothing can be created beneath it and
  // the system reports "Not a directory".
  std::ofstream(root / "data") << "not a folder";
  AppHandle app({root / "data" / "co.quillory.tarnwick", root / "logs"}, nullptr, nullptr);
  auto failed = init_app_state(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace app_lib
