// The mail key commands against a real state: a joined server whose device key is sealed in
// the store, grants made by wrap_key for that device, values sealed by sealed_field::seal.
#include "src/vemo/mail_commands.hpp"

#include <gtest/gtest.h>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo::mail_commands {
namespace {

using nlohmann::json;
using vemo_sync_core::SqlValue;
namespace crypto = vemo_client::crypto;

struct KeyPair {
  SecretBytes private_key = SecretBytes::random(32);
  crypto::Key32 public_key = *crypto::ecdh::public_key_from_private(private_key.span());
};

std::string answer(const AppResult<json>& r) { return r ? r->dump() : r.error().to_string(); }
template <typename T>
std::string error_text(const AppResult<T>& r) {
  return r ? "<success>" : r.error().to_string();
}

class MailCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_state();
    auto r = state_->db->run(
        "INSERT INTO vemo_servers (" + std::string(vemo_client::store::kServerColumns) +
            ") VALUES ('s1', 'Tarnwick', 'https://mail', 'dev-1', 'tok', 'oak', 'pub=', "
            "'c2Vydg==', 'joined', 1, 1, NULL, NULL)",
        {});
    ASSERT_TRUE(r);
    ASSERT_TRUE(vemo_client::store::upsert_secret(*state_->db, dek_.span(), "s1",
                                                  vemo_client::store::SecretName::DevicePrivateKey,
                                                  device_.private_key.span()));
  }

  // A fresh state over the same directory, unlocked with the same data key.
  void open_state() {
    state_.reset();
    auto s = init(tmp_ / "data");
    ASSERT_TRUE(s) << s.error().to_string();
    state_ = std::move(*s);
    state_->install_keys(dek_.clone(), SecretBytes::random(32));
    state_->keys_changed = [this](AppState&) { ++keys_changed_; };
  }

  json grant(std::uint32_t version, const KeyPair& mail, const KeyPair& recipient) {
    return {{"version", version},
            {"wrapped_key", *mail_crypto::wrap_key(mail.private_key.span(), recipient.public_key)}};
  }
  AppResult<json> load(const json& grants) {
    auto parsed = parse_grants(grants);
    if (!parsed) return std::unexpected(parsed.error());
    return mail_load_keys(*state_, *parsed);
  }
  AppResult<json> decrypt(const json& items) {
    auto parsed = parse_decrypt_items(items);
    if (!parsed) return std::unexpected(parsed.error());
    return mail_decrypt(*state_, *parsed);
  }
  // A value of `row_id`'s column sealed for mail key `version`.
  std::string seal(const KeyPair& mail, std::uint32_t version, std::string_view plain,
                   std::string_view row_id, std::string_view column) {
    auto row_key = mail_crypto::random_key();
    auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail.public_key);
    return *sealed_field::seal(row_key.span(), wrapped, version, plain, row_id, column);
  }

  tarnwick_test_support::TempDir tmp_{"vemo-mailcmd"};
  SecretBytes dek_ = SecretBytes::random(32);
  KeyPair device_, mail1_, mail3_;
  std::unique_ptr<AppState> state_;
  int keys_changed_ = 0;
};

TEST_F(MailCommandsTest, DecryptNeedsLoadedKeys) {
  EXPECT_EQ(answer(decrypt(json::array())), "locked: master key not in memory");
  EXPECT_EQ(answer(load(json::array())), "0");
  EXPECT_EQ(answer(decrypt(json::array())), "locked: master key not in memory");
  EXPECT_EQ(keys_changed_, 1);
}

TEST_F(MailCommandsTest, DecryptCases) {
  ASSERT_EQ(answer(load(json::array({grant(1, mail1_, device_), grant(3, mail3_, device_)}))), "2");
  auto row_key = mail_crypto::random_key();
  const auto ck = *mail_crypto::wrap_key(row_key.span(), mail3_.public_key);
  const auto bare =
      *mail_crypto::encrypt_field(row_key.span(), "report.pdf", "a1", "attachment_filename");
  const json items = json::array({
      {{"row_id", "m1"},
       {"fields",
        {{"message_subject", seal(mail1_, 1, "Hello", "m1", "message_subject")},
         {"message_body", seal(mail3_, 3, "Body", "m1", "message_body")},
         {"message_text", "plain"},
         {"message_quote", nullptr}}}},
      {{"row_id", "m2"},
       {"fields", {{"message_subject", seal(mail1_, 2, "x", "m2", "message_subject")}}}},
      {{"row_id", "a1"},
       {"ck", ck},
       {"key_version", 3},
       {"fields", {{"attachment_filename", bare}}}},
      {{"row_id", "a1"},
       {"ck", ck},
       {"key_version", 1},
       {"fields", {{"attachment_filename", bare}}}},
      {{"row_id", "a2"}, {"ck", ""}, {"key_version", 3}, {"fields", {{"f", "AwAAjunk"}}}},
      {{"row_id", "e"}, {"ck", "not a key"}, {"key_version", 3}, {"fields", json::object()}},
      {{"row_id", "e"}, {"fields", json::object()}, {"other", true}},
      {{"row_id", "m3"},
       {"ck", nullptr},
       {"key_version", nullptr},
       {"fields", {{"thread_subject", seal(mail3_, 3, "Thread", "m3", "thread_subject")}}}},
  });
  const json expected = json::array({
      {{"message_subject", "Hello"},
       {"message_body", "Body"},
       {"message_text", "plain"},
       {"message_quote", nullptr}},
      nullptr,  // version 2 is not loaded; the rest of the batch still opens
      {{"attachment_filename", "report.pdf"}},
      nullptr,  // ck is wrapped for version 3, not 1
      {{"f", "AwAAjunk"}},
      json::object(),
      json::object(),
      {{"thread_subject", "Thread"}},
  });
  auto got = decrypt(items);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, expected);
}

TEST_F(MailCommandsTest, CkWithoutKeyVersionOpensFieldsByTheirOwnVersion) {
  ASSERT_EQ(answer(load(json::array({grant(1, mail1_, device_)}))), "1");
  const json items = json::array({
      {{"row_id", "m"},
       {"ck", "AAAA"},
       {"fields", {{"message_body", seal(mail1_, 1, "B", "m", "message_body")}, {"t", "plain"}}}},
  });
  EXPECT_EQ(answer(decrypt(items)), R"([{"message_body":"B","t":"plain"}])");
}

TEST_F(MailCommandsTest, LoadReplacesAndKeeps) {
  // Two grants of one version: the second wins.
  ASSERT_EQ(answer(load(json::array({grant(3, mail1_, device_), grant(3, mail3_, device_)}))), "1");
  const json item = json::array(
      {{{"row_id", "r"}, {"fields", {{"s_subject", seal(mail3_, 3, "ok", "r", "s_subject")}}}}});
  EXPECT_EQ(answer(decrypt(item)), R"([{"s_subject":"ok"}])");

  // A grant for another device fails the load and changes nothing.
  KeyPair other;
  EXPECT_EQ(answer(load(json::array({grant(1, mail1_, device_), grant(4, mail1_, other)}))),
            "crypto error: xchacha decrypt failed");
  EXPECT_EQ(answer(decrypt(item)), R"([{"s_subject":"ok"}])");
  EXPECT_EQ(keys_changed_, 1);
  // Keeping two grants of one version failed quietly: the keys were installed all the same.
  auto kept = mail_grants::stored(*state_->db, "dev-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());

  // The mail key grants arrive only as valid versions and texts.
  EXPECT_EQ(answer(load(json::array({{{"version", -1}, {"wrapped_key", "x"}}}))),
            "invalid input: grant version must be an unsigned 32-bit number");
  EXPECT_EQ(answer(load(json::array({{{"version", 1}}}))),
            "invalid input: grant wrapped_key must be a string");
}

TEST_F(MailCommandsTest, StoredKeysSurviveARestart) {
  ASSERT_EQ(answer(load(json::array({grant(3, mail3_, device_), grant(1, mail1_, device_)}))), "2");
  open_state();
  EXPECT_EQ(answer(decrypt(json::array())), "locked: master key not in memory");
  EXPECT_EQ(answer(mail_load_stored_keys(*state_)), "2");
  const json item =
      json::array({{{"row_id", "r"}, {"fields", {{"b", seal(mail1_, 1, "one", "r", "b")}}}}});
  EXPECT_EQ(answer(decrypt(item)), R"([{"b":"one"}])");
  EXPECT_EQ(keys_changed_, 2);  // one per load, across the restart

  // Lock forgets the opened keys and the tag names; the kept grants stay.
  {
    std::lock_guard lock(state_->tag_names->mu);
    state_->tag_names->names.insert("t", TagName{"Work", "sealed name"});
  }
  state_->lock();
  EXPECT_TRUE(state_->mail_keys.empty());
  EXPECT_TRUE(state_->tag_names->names.empty());
  EXPECT_EQ(answer(decrypt(item)), "locked: master key not in memory");
  EXPECT_EQ(answer(mail_load_stored_keys(*state_)), "locked: master key not in memory");
  EXPECT_EQ(mail_grants::stored(*state_->db, "dev-1")->size(), 2u);
}

TEST_F(MailCommandsTest, ForgetWorksWithoutAServer) {
  ASSERT_EQ(answer(load(json::array({grant(1, mail1_, device_)}))), "1");
  ASSERT_TRUE(state_->db->run("INSERT INTO mail_key_grant_local VALUES ('other', 5, 'w')", {}));
  ASSERT_TRUE(state_->db->run("DELETE FROM vemo_servers", {}));
  EXPECT_EQ(answer(mail_forget_stored_keys(*state_)), "null");
  EXPECT_TRUE(state_->mail_keys.empty());
  auto rows = state_->db->query_one_values("SELECT COUNT(*) FROM mail_key_grant_local", {});
  EXPECT_EQ(*(**rows)[0].as_integer(), 0);
  EXPECT_EQ(answer(mail_load_stored_keys(*state_)), "not registered: no registered server");
}

TEST_F(MailCommandsTest, DevicePrivateKeyChecks) {
  auto ok = device_private_key(*state_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "dev-1");
  EXPECT_TRUE(ok->second.equals(device_.private_key.span()));

  ASSERT_TRUE(vemo_client::store::upsert_secret(*state_->db, dek_.span(), "s1",
                                                vemo_client::store::SecretName::DevicePrivateKey,
                                                crypto::as_bytes("short")));
  EXPECT_EQ(error_text(device_private_key(*state_)),
            "crypto error: device private key must be 32 bytes");
  EXPECT_EQ(answer(load(json::array())), "crypto error: device private key must be 32 bytes");
  state_->lock();
  EXPECT_EQ(error_text(device_private_key(*state_)), "locked: master key not in memory");
}

TEST(MailCommandArguments, DecryptItemsAreChecked) {
  const std::pair<json, const char*> bad[] = {
      {json::object(), "invalid input: items must be an array"},
      {json::array({{{"fields", json::object()}}}), "invalid input: item row_id must be a string"},
      {json::array({{{"row_id", "r"}}}), "invalid input: item fields must be an object"},
      {json::array({{{"row_id", "r"}, {"fields", {{"a", 1}}}}}),
       "invalid input: item field values must be strings or null"},
      {json::array({{{"row_id", "r"}, {"fields", json::object()}, {"ck", 5}}}),
       "invalid input: item ck must be a string"},
      {json::array({{{"row_id", "r"}, {"fields", json::object()}, {"key_version", 4294967296}}}),
       "invalid input: item key_version must be an unsigned 32-bit number"},
      {json::array({{{"row_id", "r"}, {"fields", json::object()}, {"key_version", 1.5}}}),
       "invalid input: item key_version must be an unsigned 32-bit number"},
  };
  for (const auto& [items, text] : bad) {
    auto r = parse_decrypt_items(items);
    ASSERT_FALSE(r) << items.dump();
    EXPECT_EQ(r.error().to_string(), text);
  }
}

}  // namespace
}  // namespace vemo::mail_commands
