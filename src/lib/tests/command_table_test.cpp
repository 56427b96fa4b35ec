// Every command of the program's table as the interface reaches it: the name matched
// exactly, the thread it runs on (sync commands on the main thread, tasks elsewhere), its
// argument keys in reading order with which of them are required, and the kind of its
// reply, over one real store that has synced once and holds an opened mail key.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One argument: its key, a value that reads, one that does not, and whether it may be left out.
struct ArgCase {
  std::string key;
  // Has to read as the argument's type; it is also what the final, complete call sends.
  json good;
  // Has to fail in the argument reader, not later in the command body, since the test expects an
  // "invalid args" error naming this key.
  json bad;
  bool optional = false;
};

// The kind of reply a successful command gives. Failures are described by Row::fails instead.
enum class Answer { Json, Bytes };

// What one command is expected to do. The test body holds no special case by name, so whatever
// sets a command apart has to be said in its row.
struct Row {
  std::string name;
  CommandKind kind;
  std::vector<ArgCase> args;  // in reading order; empty for none or for a raw body
  // Checked only when `fails` is empty; a row that expects a failure never reaches that check.
  Answer answer;
  // The failure this store gives once the arguments have read ("" when it succeeds).
  std::string fails = "";
  // Such a row leaves `args` empty, and the test sends it a JSON body once to see it refused.
  bool raw = false;  // the file travels as the raw body, its values in `headers`
  Headers headers = {};
};

constexpr auto Sync = CommandKind::Sync;
constexpr auto Task = CommandKind::Task;

// The bad value is a number, which does not read as text. Only the good value can be chosen, for
// commands that look at what the text says.
ArgCase text(std::string key, json good = "x") { return {std::move(key), std::move(good), 5}; }
ArgCase opt_text(std::string key) { return {std::move(key), "x", 5, true}; }
// The bad value is the string "true": a flag has to be a JSON boolean, and text that spells one is
// refused.
ArgCase flag(std::string key) { return {std::move(key), true, "true"}; }
// The bad value is -1, a number of the right JSON type that must still be refused for being
// negative.
ArgCase opt_number(std::string key) { return {std::move(key), 1, -1, true}; }
ArgCase object(std::string key, json good) { return {std::move(key), std::move(good), 5}; }

// Sent by the vemo_setup_password row and again by the later vemo_unlock row, which runs on the
// same store.
const std::string kPassword = "correct horse battery";
// Only the start of the message: failures are compared by prefix, so the text after the colon is
// left open.
const std::string kNotRegistered = "not registered: ";
const std::string kNoDeviceUnlock =
    "invalid input: this device can't unlock without the master password";
// The two finalize rows end here because text() sends "x" as the server_public_key, and a single
// character is not valid base64.
const std::string kBadServerKey = "crypto error: invalid server public key base64";
// The hub has not been seen to carry the tag tables on this store.
const std::string kTagsLater = "database error: tags can be changed once this device has synced";

// The rows run from top to bottom on one store, so what a command leaves behind is there for the
// rows after it; keep this in mind when moving one. Some bad values fail by type, such as 5 for a
// view, and others only by letter case: "Inbox" where "inbox" reads, or "PDF" where "pdf" does.
std::vector<Row> rows() {
  const Headers name{{"x-attachment-name", "YS50eHQ="}};  // "a.txt"
  return {
      // Keys, identity and encryption.
      {"mail_decrypt",
       Sync,
       {object("items", json::array({{{"row_id", "r"}, {"fields", json::object()}}}))},
       Answer::Json},
      {"mail_forget_stored_keys", Sync, {}, Answer::Json},
      {"mail_load_keys", Sync, {object("grants", json::array())}, Answer::Json, kNotRegistered},
      {"mail_load_stored_keys", Sync, {}, Answer::Json, kNotRegistered},
      {"mail_prepare_setup", Sync, {}, Answer::Json, kNotRegistered},
      {"mail_recover",
       Sync,
       {text("phrase"), object("recovery_grants", json::array())},
       Answer::Json,
       kNotRegistered},
      {"vemo_device_bearer", Sync, {}, Answer::Json, kNotRegistered},
      {"vemo_device_unlock", Task, {}, Answer::Json, kNoDeviceUnlock},
      {"vemo_device_unlock_disable", Sync, {}, Answer::Json, kNoDeviceUnlock},
      {"vemo_device_unlock_enable", Sync, {}, Answer::Json, kNoDeviceUnlock},
      {"vemo_init_finalize",
       Sync,
       {text("server_id"), text("device_id"), text("device_token"), text("server_public_key")},
       Answer::Json,
       kBadServerKey},
      {"vemo_init_prepare", Sync, {text("server_url", "http://127.0.0.1:9")}, Answer::Json},
      {"vemo_join_finalize",
       Sync,
       {text("server_id"), text("encrypted_device_token"), text("server_public_key"),
        text("encrypted_master_key"), text("main_device_public_key"),
        opt_text("encrypted_content_dek")},
       Answer::Json,
       kBadServerKey},
      {"vemo_join_prepare", Sync, {text("server_url", "http://127.0.0.1:9/join")}, Answer::Json},
      {"vemo_join_store_pending",
       Sync,
       {text("server_id"), text("device_id"), text("pending_token")},
       Answer::Json,
       "invalid input: unknown server"},
      {"vemo_lock", Sync, {}, Answer::Json},
      {"vemo_pending_bearer", Sync, {}, Answer::Json, kNotRegistered},
      {"vemo_prepare_approval", Sync, {text("device_public_key")}, Answer::Json, kNotRegistered},
      {"vemo_session_approval", Sync, {}, Answer::Json, kNotRegistered},
      {"vemo_set_owner_created", Sync, {}, Answer::Json},
      {"vemo_setup_password", Sync, {text("password", kPassword)}, Answer::Json},
      {"vemo_sign_request",
       Sync,
       {text("method", "GET"), text("path", "/mail"), text("query", ""), text("body_sha256", "00")},
       Answer::Json,
       kNotRegistered},
      {"vemo_status", Sync, {}, Answer::Json},
      {"vemo_unlock", Sync, {text("password", kPassword)}, Answer::Json},
      // Sync.
      {"sync_now", Sync, {}, Answer::Json},
      {"sync_status", Sync, {}, Answer::Json},
      // Local mail store and search.
      {"mail_local_preferences", Task, {}, Answer::Json},
      {"mail_local_profiles", Task, {}, Answer::Json},
      {"mail_local_search",
       Task,
       {object("query", {{"term", "x"}}), opt_number("page")},
       Answer::Json},
      {"mail_local_set_done", Task, {text("id"), flag("done")}, Answer::Json},
      {"mail_local_set_pinned", Task, {text("id"), flag("pinned")}, Answer::Json},
      {"mail_local_set_preferences", Task, {object("changes", {{"darkmode", true}})}, Answer::Json},
      {"mail_local_set_read", Task, {text("id"), flag("read")}, Answer::Json},
      {"mail_local_set_subject", Task, {text("id"), text("subject")}, Answer::Json},
      {"mail_local_stats", Task, {}, Answer::Json},
      {"mail_local_thread", Task, {text("id")}, Answer::Json},
      {"mail_local_thread_count", Task, {{"view", "inbox", "Inbox"}}, Answer::Json},
      {"mail_local_threads",
       Task,
       {{"view", "archive", 5}, opt_number("page"), opt_number("per_page")},
       Answer::Json},
      // Mail editing.
      {"mail_attachment_keys",
       Task,
       {text("message_id"), {"ids", json::array({"a1"}), json::array({1})}},
       Answer::Json},
      {"mail_local_accept_sender", Task, {text("profile_id"), text("email")}, Answer::Json},
      {"mail_local_attachments",
       Task,
       {opt_text("query"),
        {"kind", "pdf", "PDF", true},
        {"sort", "name", 5, true},
        opt_number("page"),
        opt_number("per_page")},
       Answer::Json},
      {"mail_local_contacts", Task, {}, Answer::Json},
      {"mail_local_create_contact",
       Task,
       {object("contact", {{"profile_id", "p1"}, {"email", "a@example.com"}})},
       Answer::Json},
      {"mail_local_create_tag",
       Task,
       {text("name", "Work"), text("color", "#7fb0e0")},
       Answer::Json,
       kTagsLater},
      {"mail_local_delete_tag", Task, {text("id")}, Answer::Json, kTagsLater},
      {"mail_local_draft_pushed", Task, {text("id")}, Answer::Json},
      {"mail_local_save_draft",
       Task,
       {object("draft", {{"subject", "hi"}})},
       Answer::Json,
       "invalid input: Invalid sender profile"},
      {"mail_local_sender_history",
       Task,
       {text("message_id"), text("from", "a@example.com"), opt_text("profile_id")},
       Answer::Json},
      {"mail_local_set_tagged",
       Task,
       {{"thread_ids", json::array({"t1"}), "t1"}, text("tag_id"), flag("tagged")},
       Answer::Json,
       kTagsLater},
      {"mail_local_tagged_count", Task, {text("tag_id")}, Answer::Json},
      {"mail_local_tagged_threads",
       Task,
       {text("tag_id"), opt_number("page"), opt_number("per_page")},
       Answer::Json},
      {"mail_local_tags", Task, {}, Answer::Json},
      {"mail_local_thread_tags", Task, {text("id")}, Answer::Json},
      {"mail_local_update_contact",
       Task,
       {text("id"), object("changes", {{"name", "A"}})},
       Answer::Json},
      {"mail_local_update_tag",
       Task,
       {text("id"), opt_text("name"), opt_text("color")},
       Answer::Json,
       kTagsLater},
      {"mail_migration_seal",
       Task,
       {},
       Answer::Bytes,
       "",
       true,
       {{"x-attachment-id", "a-clear"}, {"x-attachment-name", "YS50eHQ="}}},
      {"mail_migration_verify",
       Task,
       {},
       Answer::Json,
       "",
       true,
       {{"x-attachment-id", "a-clear"},
        {"x-attachment-ack", "AAAA"},
        {"x-attachment-key-version", "1"},
        {"x-attachment-sha256", "00"}}},
      {"mail_open_attachment", Task, {}, Answer::Bytes, "", true, {{"x-attachment-id", "a-clear"}}},
      {"mail_seal_attachment", Task, {}, Answer::Bytes, "", true, name},
      // Diagnostics and push.
      {"diag_log",
       Sync,
       {text("event", "ui.table_test"),
        text("level", "info"),
        {"fields", json::object(), json::array()}},
       Answer::Json},
      {"diagnostics_report", Task, {}, Answer::Json},
      {"push_init", Sync, {}, Answer::Json},
      {"push_take_pending", Sync, {}, Answer::Json},
      {"push_token_get", Sync, {}, Answer::Json},
      {"push_token_set", Sync, {text("token")}, Answer::Json},
  };
}

// One host with the program's own command table, set up through the real setup step. dispatch()
// routes a request and reports the reply with the thread it came from; unlock() puts the keys back
// between commands.
class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::expected<void, std::string> setup;
    // Setup has to run on the main thread, and the thread's id is noted there for later
    // comparison. The call waits, so `setup` is filled in when it returns.
    host_.on_main_thread([&] {
      main_ = std::this_thread::get_id();
      register_shell_state(host_.app());
      setup = run_setup(host_.app());
    });
    // Checked out here because an ASSERT inside the lambda would leave only the lambda and let
    // SetUp go on.
    ASSERT_TRUE(setup) << setup.error();
    state_ = host_.app().state<vemo::AppState>();
    ASSERT_TRUE(state_);
    // As after the first sync: the mail tables with change capture, and one file that the
    // hub holds in the clear.
    vemo::local_mail::testing::create_mail_tables(*state_->db);
    // The mail tables are created before the bookkeeping is installed over the synced tables.
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(*state_->db, "dev-table",
                                                    vemo::synced_table_configs()));
    // The id is the one that the x-attachment-id headers in rows() send, so those commands find a
    // record for it.
    vemo::local_mail::testing::insert(*state_->db, "attachment",
                                      {{"attachment_id", vemo_sync_core::SqlValue("a-clear")},
                                       {"attachment_ack", vemo_sync_core::SqlValue("")}});
  }

  // Unlocked with mail key version 1 opened, whatever the previous command changed.
  void unlock() {
    // Fresh random keys on each call, so no expected result in the table may depend on a key's
    // value.
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    // Held until the function ends, because mail_keys is shared state with a mutex of its own.
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened({1});
  }

  struct Outcome {
    Reply reply;
    bool on_main = false;
  };

  // Routes one request on the shell's main thread, as a delivered invocation is routed.
  Outcome dispatch(const std::string& name, Payload payload, Headers headers = {}) {
    // Shared with the responder, so a reply that comes after the wait below has given up still
    // finds a live promise.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    Request r;
    r.command = name;
    // Passing through text changes number kinds: the 1 from opt_number is built as a signed
    // integer and comes back from the parser as unsigned, while -1 stays signed. A bytes payload
    // is left as it is.
    if (auto* j = std::get_if<json>(&payload)) payload = json::parse(j->dump());  // as sent
    r.payload = std::move(payload);
    r.headers = std::move(headers);
    r.origin = "tarnwick://localhost";
    // Copied into a local so that the responder does not hold on to the fixture.
    const auto main = main_;
    r.responder = Responder([done, main](Reply reply) {
      // The thread is read inside the reply callback, so on_main tells where the answer was given,
      // not where the request was routed.
      done->set_value(Outcome{std::move(reply), std::this_thread::get_id() == main});
    });
    host_.on_main_thread([&] {
      // Taken before `r` is moved into the Call; a name the router does not take is answered
      // through it, as Shell::deliver does.
      Responder responder = r.responder;
      if (!route_command(Call{host_.app(), std::move(r)})) {
        responder.respond(Reply::failure(not_found_text(name)));
      }
    });
    // For a task, routing returns before the reply exists, hence the separate wait. The limit
    // turns a command that never answers into a failure reply instead of a hung test.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Outcome{Reply::failure("no reply"), false};
    }
    return future.get();
  }

  // Declared first and so destroyed last: state_ gives up its reference before the host shuts the
  // shell down and removes the folder.
  TestHost host_;
  std::thread::id main_;
  std::shared_ptr<vemo::AppState> state_;
  // Holds key version 1, the version that unlock() opens.
  vemo::local_mail::testing::MailKeyring ring_{{1}};
};

// The common start of every argument error. For key "id" and command "mail_local_thread" it gives
// "invalid args `id` for command `mail_local_thread`: ", and the reason follows.
std::string invalid(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

// First the names in the table and in the router are compared as sets, then each row is driven
// through bad, missing and good arguments. Adding a command to the router means adding its row
// here and raising the count.
TEST_F(CommandTableTest, EveryCommandByOneTable) {
  const std::vector<Row> table = rows();
  std::set<std::string> listed;
  // insert() reports false for a name already present, which a set would otherwise hide.
  for (const auto& row : table) EXPECT_TRUE(listed.insert(row.name).second) << row.name;
  std::set<std::string> routed;
  for (const auto& entry : command_router().entries()) routed.insert(std::string(entry.name));
  // Equality works both ways: a routed command without a row fails, and so does a row whose
  // command is not routed.
  EXPECT_EQ(routed, listed);
  // Catches a command added to or dropped from both sides at once, which the comparison above
  // would accept.
  EXPECT_EQ(listed.size(), 65u);

  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const CommandEntry* entry = command_router().find(row.name);
    // An ASSERT, since the entry is dereferenced on the next line.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, row.kind);
    const bool want_main = row.kind == Sync;
    // The rows before this one may have locked the store or dropped its mail keys.
    unlock();

    if (row.raw) {
      // The headers are the good ones, so the body is the only thing left to refuse.
      Outcome json_body = dispatch(row.name, json::object(), row.headers);
      EXPECT_EQ(json_body.reply.error, "expected the file's bytes");
      EXPECT_EQ(json_body.on_main, want_main);
    } else if (!row.args.empty()) {
      // Every key sent with a value that does not read: the first in reading order is the
      // one reported; mending it moves the report to the next.
      json payload = json::object();
      // A json object keeps its keys sorted by name, so the order of the errors comes from the
      // command's own reading order and not from the payload.
      for (const auto& a : row.args) payload[a.key] = a.bad;
      for (const auto& a : row.args) {
        // For mail_local_set_done the first call sends id 5 and done "true" and must report `id`;
        // the second sends id "x" and done "true" and must report `done`. With the last key mended
        // the loop ends, so the command body has not run yet.
        Outcome o = dispatch(row.name, payload);
        // Only the start is compared, as the reason after it depends on the type being read.
        EXPECT_TRUE(o.reply.error.starts_with(invalid(a.key, row.name)))
            << a.key << ": " << o.reply.error;
        EXPECT_EQ(o.on_main, want_main);
        payload[a.key] = a.good;
      }
      // Nothing sent: the first required key is reported missing, or the optional ones
      // are read as not given.
      std::string first_required;
      // Optional keys read before it are passed over: leaving them out is no error, so the first
      // required one is what gets reported.
      for (const auto& a : row.args) {
        if (!a.optional) {
          first_required = a.key;
          break;
        }
      }
      Outcome none = dispatch(row.name, json::object());
      if (first_required.empty()) {
        // With every argument optional, as for mail_local_attachments, the command really runs
        // here. It may fail for a reason of its own, but not over its arguments.
        EXPECT_FALSE(none.reply.error.starts_with("invalid args")) << none.reply.error;
      } else {
        // For mail_local_set_read the whole text is "invalid args `id` for command
        // `mail_local_set_read`: command mail_local_set_read missing required key id".
        EXPECT_EQ(none.reply.error, invalid(first_required, row.name) + "command " + row.name +
                                        " missing required key " + first_required);
      }
      // A raw body where JSON arguments are read.
      Outcome bytes = dispatch(row.name, Bytes{1, 2, 3});
      // The first key is named even when it is optional, as `query` is for mail_local_attachments:
      // a bytes body does not count as a key left out.
      EXPECT_EQ(bytes.reply.error, invalid(row.args[0].key, row.name) + "command " + row.name +
                                       " expected a value for key " + row.args[0].key +
                                       " but the IPC call used a bytes payload");
      // The empty request above may have run the command, so the keys are put back before the call
      // that counts.
      unlock();
    }

    // Every argument that reads: the command runs and answers in its kind.
    json args = json::object();
    for (const auto& a : row.args) args[a.key] = a.good;
    // Injected values never come from the payload.
    args["state"] = "x";
    // No row has an argument called `state` or `app`, so these two overwrite nothing, and a
    // command that read them from the payload would fail on them.
    args["app"] = 5;
    // Raw rows get five bytes as the file, with their values in the headers.
    Outcome o = row.raw ? dispatch(row.name, Bytes{'h', 'e', 'l', 'l', 'o'}, row.headers)
                        : dispatch(row.name, args);
    EXPECT_EQ(o.on_main, want_main);
    if (!row.fails.empty()) {
      // The kind is checked too, so that only a real failure can match the expected text.
      EXPECT_TRUE(o.reply.kind == Reply::Kind::Failure && o.reply.error.starts_with(row.fails))
          << o.reply.error;
      // No reply content is left to check for a row that is meant to fail.
      continue;
    }
    // Stops the whole test at the first command that fails unexpectedly, so the rows after it are
    // not tried.
    ASSERT_NE(o.reply.kind, Reply::Kind::Failure) << o.reply.error;
    EXPECT_EQ(o.reply.kind, row.answer == Answer::Bytes ? Reply::Kind::Bytes : Reply::Kind::Json);
    if (row.answer == Answer::Bytes) {
      // Only the presence of bytes is checked; their content is not.
      EXPECT_FALSE(o.reply.body.empty());
    }
  }
}

// Tries near misses of each routed name. For "sync_now" these are "SYNC_NOW", "Sync_now", the name
// with a space after or before it, and "sync_nows".
TEST_F(CommandTableTest, NamesMatchExactly) {
  for (const auto& entry : command_router().entries()) {
    const std::string name(entry.name);
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string capital = name;
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    for (const std::string& variant : {upper, capital, name + " ", " " + name, name + "s"}) {
      // A variant that is itself a command would really run, so it is skipped.
      if (command_router().find(variant) != nullptr) continue;  // "mail_local_thread" + "s"
      // Goes through the host's normal delivery, so the not-found answer checked here is the one
      // the shell gives. The variant has to come back in it unchanged, spaces included.
      Reply r = host_.invoke(variant, json::object()).get();
      EXPECT_EQ(r.error, "Command " + variant + " not found");
    }
  }
  // One name is the start of the other, so a lookup by prefix would give the same entry for both.
  // Two null results would be equal and fail here as well.
  EXPECT_NE(command_router().find("mail_local_thread"),
            command_router().find("mail_local_threads"));
}

}  // namespace
}  // namespace app_lib
