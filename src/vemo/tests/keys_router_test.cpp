// The "keys" commands as the interface invokes them: through the in-process shell host and
// the program's command table, over a state opened by the setup step, with a joined server
// whose device key is sealed in the store, grants made by wrap_key for that device and
// values sealed by sealed_field::seal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "src/lib/router.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

using app_lib::Reply;
using nlohmann::json;
using vemo_sync_core::SqlValue;
namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;

// A reply as one text: the JSON value (strings bare) or the failure text.
std::string text(const Reply& r) {
  // The two branches give plain text without saying which was taken: "2" can be the number two
  // dumped as JSON, "[]" an empty array and "Bearer dev-token" a bare string. Where the kind of
  // reply matters, value() checks it.
  if (r.kind == Reply::Kind::Failure) return r.error;
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

// GoogleTest builds a new fixture object for each test, so key pairs, DEK and host are not shared
// between tests. A test normally goes on with add_server(), then mail_load_keys with grants
// wrapped for device_, then mail_decrypt on values made by seal().
class KeysRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { start(host_); }

  // What start-up does: the shell's state, then the setup step on the main thread.
  void start(app_lib::TestHost& host) {
    // The lambda fills this through a reference and the assertion below reads it, so
    // on_main_thread has to be finished with the lambda when it returns.
    std::expected<void, std::string> setup;
    host.on_main_thread([&] {
      app_lib::register_shell_state(host.app());
      setup = app_lib::run_setup(host.app());
    });
    // A fatal assertion returns from this helper alone, but GoogleTest also sees it as a failure
    // of SetUp and skips the test body, so no test runs with a null state_.
    ASSERT_TRUE(setup) << setup.error();
    state_ = host.app().state<AppState>();
    ASSERT_NE(state_, nullptr);
    // The state gets a clone because dek_ is needed again: add_server() seals the device key with
    // it, and tests install it once more after lock(). The second key is random and no test
    // compares anything with it.
    state_->install_keys(dek_.clone(), SecretBytes::random(32));
  }

  // Adds the one server row the tests use. The thirteen placeholders and values must follow the
  // order of store::kServerColumns, so a change to that list needs the same change here. The token
  // is an SqlValue so that a caller can pass null for a server without a device token.
  void add_server(const std::string& status, SqlValue token = SqlValue("dev-token")) {
    auto r = state_->db->run(
        "INSERT INTO vemo_servers (" + std::string(store::kServerColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"srv-1", "Tarnwick", "https://mail.example", "dev-1", token, "oak river stone",
         cc::b64_encode(device_.public_key), cc::b64_encode(server_.public_key), SqlValue(status),
         SqlValue(std::int64_t{5}), SqlValue(std::int64_t{5}), SqlValue::null(), SqlValue::null()});
    ASSERT_TRUE(r) << r.error().to_string();
    // The private half belongs to the public key in the row above and is stored under the DEK that
    // start() installed. Without it the commands could not open grants wrapped for device_, nor
    // sign requests.
    ASSERT_TRUE(store::upsert_secret(*state_->db, dek_.span(), "srv-1",
                                     store::SecretName::DevicePrivateKey,
                                     device_.private_key.span()));
  }

  // Waits for the reply and flattens it with text(), so success and failure can both be compared
  // with one string.
  std::string call(const std::string& name, json args = json::object()) {
    return text(host_.invoke(name, std::move(args)).get());
  }
  // For replies that must be JSON. The check is EXPECT because the ASSERT macros cannot be used in
  // a function that returns a value; after a failure the test goes on with whatever r.value holds.
  json value(const std::string& name, json args = json::object()) {
    Reply r = host_.invoke(name, std::move(args)).get();
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.error;
    return r.value;
  }

  // Wraps the private half of a mail pair for the recipient, while seal() wraps row keys for the
  // public half. So loading grant(1, mail1_, device_) is what makes a value from seal(mail1_, 1,
  // ...) readable.
  json grant(std::uint32_t version, const cc::DeviceKeyPair& mail,
             const cc::DeviceKeyPair& recipient) {
    return {{"version", version},
            {"wrapped_key", *mail_crypto::wrap_key(mail.private_key.span(), recipient.public_key)}};
  }
  // A value of `row_id`'s column sealed for mail key `version` (a fresh row key each time).
  std::string seal(const cc::DeviceKeyPair& mail, std::uint32_t version, std::string_view plain,
                   std::string_view row_id, std::string_view column) {
    // Two layers: the text is sealed with the row key, and the row key is wrapped for the mail
    // pair. The version is just a label given by the caller, so a test can seal for mail1_ under
    // version 2 to get a value whose key is not loaded. The row id and column must be the ones
    // later used to decrypt.
    auto row_key = mail_crypto::random_key();
    auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail.public_key);
    return *sealed_field::seal(row_key.span(), wrapped, version, plain, row_id, column);
  }

  // These initializers run when the fixture is constructed, before SetUp, so start() can already
  // clone dek_.
  SecretBytes dek_ = SecretBytes::random(32);
  cc::DeviceKeyPair device_ = cc::generate_device_keypair();
  cc::DeviceKeyPair server_ = cc::generate_device_keypair();
  cc::DeviceKeyPair mail1_ = cc::generate_device_keypair();
  // The tests usually load the two mail pairs as versions 1 and 3, which leaves 2 as a gap for the
  // case of an unknown version. The pairs themselves carry no number; the version comes from
  // grant() and seal().
  cc::DeviceKeyPair mail3_ = cc::generate_device_keypair();
  app_lib::TestHost host_;
  // The same object the commands work on through host_, which is why calling lock() or
  // install_keys() here changes what the next command answers.
  std::shared_ptr<AppState> state_;
};

TEST_F(KeysRouterTest, RowsAreSynchronousAndExactlyNamed) {
  for (const char* name :
       {"mail_load_keys", "mail_load_stored_keys", "mail_forget_stored_keys", "mail_decrypt",
        "mail_prepare_setup", "mail_recover", "vemo_session_approval", "vemo_sign_request",
        "vemo_device_bearer", "vemo_pending_bearer"}) {
    // find() gives null for an unknown name, so the fatal check has to come before entry->kind is
    // read.
    const auto* entry = app_lib::command_router().find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, app_lib::CommandKind::Sync) << name;
  }
  // The name is looked up and quoted back exactly as sent. The trailing space is neither trimmed
  // nor ignored, hence the two spaces in the expected text, and the capital M in the next check is
  // not folded.
  EXPECT_EQ(call("mail_decrypt "), "Command mail_decrypt  not found");
  EXPECT_EQ(call("Mail_load_keys"), "Command Mail_load_keys not found");
}

TEST_F(KeysRouterTest, ArgumentsAreReadStrictlyBeforeTheBodyRuns) {
  // Needed by the last check of this test, which expects the token of a joined server.
  add_server("joined");
  // Keyed by command and raw payload, so one command can appear several times as long as the
  // payloads differ. The map runs in sorted order, not in the order written. The range cases use
  // -1, and 4294967296, which is one more than the largest 32-bit value 4294967295; the two
  // commands word that refusal differently.
  const std::map<std::pair<std::string, std::string>, std::string> cases = {
      {{"mail_load_keys", "{}"},
       "invalid args `grants` for command `mail_load_keys`: command mail_load_keys missing "
       "required key grants"},
      {{"mail_load_keys", R"({"grants":[{"version":-1,"wrapped_key":"x"}]})"},
       "invalid args `grants` for command `mail_load_keys`: grant version must be an unsigned "
       "32-bit number"},
      {{"mail_load_keys", R"({"grants":null})"},
       "invalid args `grants` for command `mail_load_keys`: grants must be an array"},
      {{"mail_decrypt", R"({"items":[{"fields":{}}]})"},
       "invalid args `items` for command `mail_decrypt`: item row_id must be a string"},
      {{"mail_decrypt", R"({"items":[{"row_id":"r"}]})"},
       "invalid args `items` for command `mail_decrypt`: item fields must be an object"},
      {{"mail_recover", R"({"recovery_grants":[]})"},
       "invalid args `phrase` for command `mail_recover`: command mail_recover missing required "
       "key phrase"},
      {{"mail_recover", R"({"phrase":"x","recovery_grants":[{"version":4294967296,)"
                        R"("wrapped_key":"x"}]})"},
       "invalid args `recovery_grants` for command `mail_recover`: grant version: expected an "
       "unsigned 32-bit integer, found the number 4294967296"},
      {{"vemo_sign_request", R"({"method":"GET","path":"/","query":""})"},
       "invalid args `body_sha256` for command `vemo_sign_request`: command vemo_sign_request "
       "missing required key body_sha256"},
      {{"vemo_sign_request", R"({"method":"GET","path":1,"query":"","body_sha256":""})"},
       "invalid args `path` for command `vemo_sign_request`: expected a string, found the "
       "number 1"},
  };
  for (const auto& [request, expected] : cases) {
    // No mail key is loaded here, so a mail_decrypt body that ran would answer "locked". Getting
    // the argument error instead shows that the arguments are read first.
    EXPECT_EQ(call(request.first, json::parse(request.second)), expected) << request.second;
  }
  // Raw bytes to a JSON command; extra keys and "state" in the payload change nothing.
  EXPECT_EQ(text(host_.invoke_raw("mail_decrypt", {1, 2}).get()).rfind("invalid args `items`", 0),
            0u);
  EXPECT_EQ(call("vemo_device_bearer", {{"state", 1}, {"extra", true}}), "Bearer dev-token");
}

TEST_F(KeysRouterTest, DecryptCases) {
  // Even an empty list is refused while no mail key is loaded, so the reply tells the interface
  // about the lock and not about the items.
  EXPECT_EQ(call("mail_decrypt", {{"items", json::array()}}), "locked: master key not in memory");
  add_server("joined");
  // Loading no grants is a success with count 0, yet it leaves the key map empty, so the next
  // mail_decrypt still answers "locked" although the DEK is installed.
  EXPECT_EQ(call("mail_load_keys", {{"grants", json::array()}}), "0");
  EXPECT_EQ(call("mail_decrypt", {{"items", json::array()}}), "locked: master key not in memory");
  ASSERT_EQ(call("mail_load_keys",
                 {{"grants", json::array({grant(1, mail1_, device_), grant(3, mail3_, device_)})}}),
            "2");
  EXPECT_EQ(call("mail_decrypt", {{"items", json::array()}}), "[]");

  // The other form of row: one row key for the whole item, sent wrapped as "ck", with fields
  // encrypted directly by encrypt_field. Since ck is wrapped for mail3_, which was loaded as
  // version 3, the item opens only with key_version 3, row id "a1" and column "file_name".
  auto row_key = mail_crypto::random_key();
  const auto ck = *mail_crypto::wrap_key(row_key.span(), mail3_.public_key);
  const auto bare = *mail_crypto::encrypt_field(row_key.span(), "report.pdf", "a1", "file_name");
  struct Case {
    const char* what;
    json item;
    json expected;
  };
  // An item that cannot be opened becomes null as a whole, while plain text and null fields pass
  // through unchanged. In the "own row key" cases, version 3 selects mail3_, unwraps ck and yields
  // "report.pdf"; version 1 selects mail1_, which cannot unwrap it, so the result is null. With no
  // fields there is nothing to open, so even a useless ck gives an empty object.
  const std::vector<Case> cases = {
      {"sealed values of two versions, plain text and null",
       {{"row_id", "m1"},
        {"fields",
         {{"message_subject", seal(mail1_, 1, "Hello", "m1", "message_subject")},
          {"message_body", seal(mail3_, 3, "Body", "m1", "message_body")},
          {"message_text", "plain"},
          {"message_quote", nullptr}}}},
       {{"message_subject", "Hello"},
        {"message_body", "Body"},
        {"message_text", "plain"},
        {"message_quote", nullptr}}},
      {"a version that is not loaded",
       {{"row_id", "m2"},
        {"fields", {{"message_subject", seal(mail1_, 2, "x", "m2", "message_subject")}}}},
       nullptr},
      {"sealed for another row",
       {{"row_id", "m9"},
        {"fields", {{"message_body", seal(mail1_, 1, "x", "m2", "message_body")}}}},
       nullptr},
      {"own row key",
       {{"row_id", "a1"}, {"ck", ck}, {"key_version", 3}, {"fields", {{"file_name", bare}}}},
       {{"file_name", "report.pdf"}}},
      {"own row key of another version",
       {{"row_id", "a1"}, {"ck", ck}, {"key_version", 1}, {"fields", {{"file_name", bare}}}},
       nullptr},
      {"own row key that does not unwrap",
       {{"row_id", "a1"}, {"ck", "AAAA"}, {"key_version", 3}, {"fields", {{"file_name", bare}}}},
       nullptr},
      {"empty ck: plain row",
       {{"row_id", "a2"}, {"ck", ""}, {"key_version", 3}, {"fields", {{"f", "AwAAjunk"}}}},
       {{"f", "AwAAjunk"}}},
      {"empty fields with a ck that cannot unwrap",
       {{"row_id", "e"}, {"ck", "not a key"}, {"key_version", 3}, {"fields", json::object()}},
       json::object()},
      // The interface's contract: only ck together with key_version selects the row key;
      // otherwise every sealed value opens with the key of its own version.
      {"ck without key_version",
       {{"row_id", "m3"},
        {"ck", "AAAA"},
        {"fields", {{"b", seal(mail1_, 1, "B", "m3", "b")}, {"t", "plain"}}}},
       {{"b", "B"}, {"t", "plain"}}},
  };
  // All cases go into a single request on purpose: the items that fail must not disturb their
  // neighbours, and the reply must keep one entry per item in the order sent.
  json items = json::array();
  json expected = json::array();
  for (const auto& c : cases) {
    items.push_back(c.item);
    expected.push_back(c.expected);
  }
  const json got = value("mail_decrypt", {{"items", items}});
  // Fatal, because the loop below indexes the reply by case number.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].what;

  // Two grants of one version install the second; a failing grant changes nothing.
  const json probe = json::array(
      {{{"row_id", "r"}, {"fields", {{"s_subject", seal(mail3_, 3, "ok", "r", "s_subject")}}}}});
  // The probe is sealed for mail3_ under version 3, so "ok" shows that the later of the two grants
  // won; with mail1_ in that place the item would be null. The reply is 1 and not 2 because both
  // grants name the same version.
  ASSERT_EQ(call("mail_load_keys",
                 {{"grants", json::array({grant(3, mail1_, device_), grant(3, mail3_, device_)})}}),
            "1");
  EXPECT_EQ(call("mail_decrypt", {{"items", probe}}), R"([{"s_subject":"ok"}])");
  // A grant wrapped for a foreign device: the stored device key cannot open it, so the whole call
  // fails. The probe is then asked again to show that version 3 is still loaded.
  cc::DeviceKeyPair other = cc::generate_device_keypair();
  EXPECT_EQ(call("mail_load_keys", {{"grants", json::array({grant(1, mail1_, other)})}}),
            "crypto error: xchacha decrypt failed");
  EXPECT_EQ(call("mail_decrypt", {{"items", probe}}), R"([{"s_subject":"ok"}])");
}

TEST_F(KeysRouterTest, LockForgetsKeysAndTagNamesAndRestartRestoresThem) {
  add_server("joined");
  ASSERT_EQ(call("mail_load_keys",
                 {{"grants", json::array({grant(3, mail3_, device_), grant(1, mail1_, device_)})}}),
            "2");
  // Sealed once and used to the end of the test, so that the restarted state has to open the very
  // same sealed text.
  const json item =
      json::array({{{"row_id", "r"}, {"fields", {{"b", seal(mail1_, 1, "one", "r", "b")}}}}});
  EXPECT_EQ(call("mail_decrypt", {{"items", item}}), R"([{"b":"one"}])");
  {
    // Each guard lives in its own block so that no mutex is held when lock() or a command runs; a
    // call that takes the same mutex on this thread would otherwise hang.
    std::lock_guard lock(state_->tag_names->mu);
    state_->tag_names->names.insert("t", TagName{"Work", "sealed name"});
  }
  state_->lock();
  {
    std::lock_guard lock(state_->mail_keys_mu);
    EXPECT_TRUE(state_->mail_keys.empty());
  }
  {
    std::lock_guard lock(state_->tag_names->mu);
    EXPECT_TRUE(state_->tag_names->names.empty());
  }
  EXPECT_EQ(call("mail_decrypt", {{"items", item}}), "locked: master key not in memory");
  // The grants are still in the store, as the restart below shows, but reading them back needs the
  // DEK, which lock() dropped.
  EXPECT_EQ(call("mail_load_stored_keys"), "locked: master key not in memory");

  // A restart: a new process's setup over the same data directory, unlocked again.
  const auto data_dir = state_->data_dir;
  // Opens a second state on the same directory while the first still exists, so what it finds can
  // come only from the files.
  auto reopened = init(data_dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  app_lib::TestHost second;
  std::shared_ptr<AppState> restarted = std::move(*reopened);
  // This must be the same DEK as before, because the stored device key was sealed with it and is
  // needed to open the kept grants.
  restarted->install_keys(dek_.clone(), SecretBytes::random(32));
  second.app().manage(restarted);
  // Installing the DEK does not bring the mail keys back by itself. mail_load_stored_keys has to
  // run first; it answers 2 for the two grants kept by the earlier mail_load_keys, and then the
  // item opens.
  EXPECT_EQ(text(second.invoke("mail_decrypt", {{"items", item}}).get()),
            "locked: master key not in memory");
  EXPECT_EQ(text(second.invoke("mail_load_stored_keys", json::object()).get()), "2");
  EXPECT_EQ(text(second.invoke("mail_decrypt", {{"items", item}}).get()), R"([{"b":"one"}])");

  // Forgetting empties the map and every kept grant.
  EXPECT_EQ(text(second.invoke("mail_forget_stored_keys", json::object()).get()), "null");
  // The answer is 0 and not "locked", since the DEK is still installed and there is simply no kept
  // grant left to load.
  EXPECT_EQ(text(second.invoke("mail_load_stored_keys", json::object()).get()), "0");
}

TEST_F(KeysRouterTest, BearersAndSigningByRegistrationState) {
  // The device and pending columns are compared as whole replies. For signing just the beginning
  // is given, because the rest of a signature is not known in advance.
  struct Case {
    const char* status;  // nullptr: no server
    bool with_token;
    const char* device;
    const char* pending;
    const char* sign_prefix;
  };
  // The status decides which bearer is given out: the device token for "joined", the pending token
  // for "pending_join", neither for "pending_init". The last row shows that signing does not
  // depend on the device token, since it works for a joined server whose token is null.
  const Case cases[] = {
      {nullptr, true, "not registered: no registered server", "not registered: no pending join",
       "not registered: no registered server"},
      {"pending_init", true, "not registered: no registered server",
       "not registered: no pending join", "not registered: no registered server"},
      {"pending_join", false, "not registered: no registered server", "Bearer pend-7",
       "not registered: no registered server"},
      {"joined", true, "Bearer dev-token", "not registered: no pending join",
       "HMAC-SHA256-V2 dev-1:"},
      {"joined", false, "not registered: device token missing", "not registered: no pending join",
       "HMAC-SHA256-V2 dev-1:"},
  };
  const json request = {
      {"method", "get"}, {"path", "/api/mail"}, {"query", ""}, {"body_sha256", "e3b0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "no server");
    ASSERT_TRUE(state_->db->execute("DELETE FROM vemo_servers"));
    ASSERT_TRUE(state_->db->execute("DELETE FROM vemo_server_secrets"));
    state_->lock();  // also forgets a cached signing key
    // lock() dropped the DEK as well, so it has to be installed again before the commands can open
    // the secrets stored below.
    state_->install_keys(dek_.clone(), SecretBytes::random(32));
    if (c.status) {
      add_server(c.status, c.with_token ? SqlValue("dev-token") : SqlValue::null());
      // The pending token is stored for every status that has a server row, so a refusal from
      // vemo_pending_bearer comes from the status and not from an absent secret.
      ASSERT_TRUE(store::upsert_secret(*state_->db, dek_.span(), "srv-1",
                                       store::SecretName::PendingToken, cc::as_bytes("pend-7")));
    }
    EXPECT_EQ(call("vemo_device_bearer"), c.device);
    EXPECT_EQ(call("vemo_pending_bearer"), c.pending);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with this prefix".
    EXPECT_EQ(call("vemo_sign_request", request).rfind(c.sign_prefix, 0), 0u)
        << call("vemo_sign_request", request);
  }
  // Locked: the device bearer still answers, signing and the pending bearer do not.
  EXPECT_EQ(call("vemo_sign_request", request).rfind("HMAC-SHA256-V2 dev-1:", 0), 0u);
  state_->lock();
  // The last table row is still in the store: joined, but without a token. The answer is therefore
  // about the token and not about the lock, which shows that this command reads the row without
  // needing the DEK.
  EXPECT_EQ(call("vemo_device_bearer"), "not registered: device token missing");
  EXPECT_EQ(call("vemo_sign_request", request), "locked: master key not in memory");
  EXPECT_EQ(call("vemo_pending_bearer"), "locked: master key not in memory");
  json bad = request;
  bad["query"] = "a\nb";
  // The keys go back in first, so that the refusal of the line break in the query cannot be hidden
  // by the "locked" answer.
  state_->install_keys(dek_.clone(), SecretBytes::random(32));
  EXPECT_EQ(call("vemo_sign_request", bad), "invalid input: query holds a control character");
}

TEST_F(KeysRouterTest, SetupRecoverLoadAndApproveThroughTheTable) {
  add_server("joined");
  // An approval passes on the loaded mail keys, so it is refused as long as there are none, even
  // for a joined server.
  EXPECT_EQ(call("vemo_session_approval"), "invalid input: this device has no mail keys loaded");
  const json setup = value("mail_prepare_setup");
  ASSERT_EQ(setup["grants"].size(), 2u);
  EXPECT_EQ(setup["grants"][0]["recipient_id"], "dev-1");
  EXPECT_EQ(setup["grants"][1]["recipient_id"], "recovery");
  // The version is picked by this test, not by mail_prepare_setup. The 7 given here has to come
  // back from mail_recover, label the loaded key, match the value sealed below and appear again in
  // the approval.
  const json recovery_grants =
      json::array({{{"version", 7}, {"wrapped_key", setup["grants"][1]["wrapped_key"]}}});
  EXPECT_EQ(call("mail_recover", {{"phrase", "abandon"}, {"recovery_grants", json::array()}}),
            "invalid input: That recovery phrase is not valid.");
  // The phrase from setup opens the recovery grant, and the result is wrapped for this device;
  // otherwise the mail_load_keys that follows could not open it.
  const json mine = value(
      "mail_recover", {{"phrase", setup["recovery_phrase"]}, {"recovery_grants", recovery_grants}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["version"], 7);
  // The recovered grant loads and opens what was sealed for the new mail key.
  EXPECT_EQ(call("mail_load_keys", {{"grants", mine}}), "1");
  auto public_key = cc::b64_decode(setup["public_key"].get<std::string>());
  ASSERT_TRUE(public_key);
  auto row_key = mail_crypto::random_key();
  // The row key is wrapped for the public key reported by setup, so a successful decrypt proves
  // that the recovered private key is its other half.
  auto wrapped = *mail_crypto::wrap_key(row_key.span(), *public_key);
  auto sealed = *sealed_field::seal(row_key.span(), wrapped, 7, "hi", "r", "body");
  EXPECT_EQ(call("mail_decrypt",
                 {{"items", json::array({{{"row_id", "r"}, {"fields", {{"body", sealed}}}}})}}),
            R"([{"body":"hi"}])");
  const json approval = value("vemo_session_approval");
  ASSERT_EQ(approval["mail_keys"].size(), 1u);
  EXPECT_EQ(approval["mail_keys"][0]["version"], 7);
  EXPECT_EQ(approval["mail_keys"][0]["wrapped"].get<std::string>().size(), 140u);
  EXPECT_TRUE(approval["encrypted_dek"].is_string());
}

// Gives the permission bits alone. A path that cannot be examined yields 0, which matches neither
// 0700 nor 0600, so a file that was not created fails the check too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(SetupInitTest, OpensTheStoreWhereThePlatformSays) {
  tarnwick_test_support::TempDir tmp{"vemo-setup-init"};
  const std::string home = (tmp.path() / "home").string();
  const std::string xdg = (tmp.path() / "xdg").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected_dir;  // empty: no directory
    const char* error;
  };
  // XDG_DATA_HOME wins over HOME when both are set, HOME alone leads to .local/share beneath it,
  // and with neither there is no directory to use.
  const Case cases[] = {
      {{{"HOME", home}}, tmp.path() / "home/.local/share/co.quillory.tarnwick", nullptr},
      {{{"HOME", home}, {"XDG_DATA_HOME", xdg}}, tmp.path() / "xdg/co.quillory.tarnwick", nullptr},
      {{}, {}, "app data dir unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_dir.string());
    for (int run = 0; run < 2; ++run) {  // the second start finds the first one's store
      // Stands in for getenv: null for an unset name, otherwise a pointer into the case's own map,
      // which outlives the call.
      auto paths = app_lib::linux_app_paths([&](const char* name) -> const char* {
        auto it = c.env.find(name);
        return it == c.env.end() ? nullptr : it->second.c_str();
      });
      // A new handle in every run plays the part of a new process; the one from the run before is
      // gone by then, and what carries over is on disk.
      app_lib::AppHandle app(paths, nullptr, nullptr);
      auto r = app_lib::init_app_state(app);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(app.state<AppState>(), nullptr);
        // A failed start leaves no state registered and no store behind to be found, so a second
        // run would have nothing to add.
        break;
      }
      ASSERT_TRUE(r) << r.error();
      auto state = app.state<AppState>();
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->data_dir, c.expected_dir);
      EXPECT_EQ(mode_of(c.expected_dir), 0700u);
      EXPECT_EQ(mode_of(c.expected_dir / "vemo.sqlite"), 0600u);
      auto mode = state->db->query_one_values("PRAGMA journal_mode", {});
      // Two layers are checked before the row is read: the outer one says whether the query
      // worked, the inner one whether it returned a row.
      ASSERT_TRUE(mode && *mode);
      EXPECT_EQ(*(**mode)[0].as_text(), "wal");
      auto kept = state->db->query_one_values("SELECT count(*) FROM vemo_local_kv", {});
      ASSERT_TRUE(kept && *kept);
      // The table holds no row in run 0 and one in run 1, because the insert below writes the same
      // key each time. A count of 0 in run 1 would mean that the store had been created anew.
      EXPECT_EQ(*(**kept)[0].as_integer(), run);
      ASSERT_TRUE(state->db->run(
          "INSERT OR REPLACE INTO vemo_local_kv (key, value, updated_at) VALUES ('k', 'v', 1)",
          {}));
      // Registered once: a second registration on the same handle is refused.
      EXPECT_FALSE(app_lib::init_app_state(app));
    }
  }
}

}  // namespace
}  // namespace vemo
