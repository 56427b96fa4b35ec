// The command bodies over a real application state: a store in a temp directory, the vault
// unlocked and locked. Built once the application state is part of the tree.
#include "src/vemo/key_commands.hpp"

#if __has_include("src/vemo/server_identity.hpp")

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vemo/mail_crypto.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;
using vemo_sync_core::SqlValue;

// Turns either outcome into text, so one comparison covers refusals and string answers. If a
// command succeeds where a refusal was expected, the mismatch shows its answer.
std::string text(const AppResult<nlohmann::json>& r) {
  if (!r) return r.error().to_string();
  return r->is_string() ? r->get<std::string>() : r->dump();
}

class KeyCommandsTest : public ::testing::Test {
 protected:
  // Installs the keys directly, without a password. The state gets a clone because the fixture
  // needs the same DEK to seal secrets the commands can open. The second key is random and not
  // kept, as no test compares it.
  void SetUp() override {
    auto s = init(tmp_.path() / "data");
    ASSERT_TRUE(s) << s.error().to_string();
    state_ = std::move(*s);
    state_->install_keys(dek_.clone(), SecretBytes::random(32));
  }

  // Writes the row as a finished or pending registration would leave it. Pending joins pass a null
  // token. The thirteen values must follow the order of kServerColumns. A failed ASSERT leaves
  // only this helper, not the calling test.
  void add_server(std::string status, SqlValue token = SqlValue("dev-token")) {
    auto r = state_->db->run(
        "INSERT INTO vemo_servers (" + std::string(store::kServerColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"srv-1", "Tarnwick", "https://mail.example", "dev-1", token, "oak river stone",
         cc::b64_encode(device_.public_key), cc::b64_encode(server_.public_key), SqlValue(status),
         SqlValue(std::int64_t{5}), SqlValue(std::int64_t{5}), SqlValue::null(), SqlValue::null()});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(store::upsert_secret(*state_->db, dek_.span(), "srv-1",
                                     store::SecretName::DevicePrivateKey,
                                     device_.private_key.span()));
  }

  // Members are destroyed in reverse order, so the state declared last goes away before its
  // directory.
  tarnwick_test_support::TempDir tmp_{"vemo-key-commands"};
  SecretBytes dek_ = SecretBytes::random(32);
  cc::DeviceKeyPair device_ = cc::generate_device_keypair();
  cc::DeviceKeyPair server_ = cc::generate_device_keypair();
  std::unique_ptr<AppState> state_;
};

TEST_F(KeyCommandsTest, SigningUsesTheCachedKeyAndStopsAtLock) {
  add_server("joined");
  // The first signature needs the device key from the store; later ones use the cached key.
  auto first = commands::vemo_sign_request(*state_, "get", "/mail", "", "h");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(text(first).starts_with("HMAC-SHA256-V2 dev-1:"));
  // The cached key signs without the store: the device key is gone from it now.
  ASSERT_TRUE(state_->db->run("DELETE FROM vemo_server_secrets", {}));
  auto second = commands::vemo_sign_request(*state_, "get", "/mail", "", "h");
  ASSERT_TRUE(second) << second.error().to_string();
  // The same request signed twice must give different headers, so part of each changes from call
  // to call.
  EXPECT_NE(text(first), text(second));
  EXPECT_EQ(text(commands::vemo_sign_request(*state_, "get", "/mail\n", "", "h")),
            "invalid input: path holds a control character");

  // Locking must drop the cached signing key too. The device bearer still works because its token
  // sits unsealed in the server row, while the pending token is a sealed secret and needs the DEK.
  state_->lock();
  EXPECT_EQ(text(commands::vemo_sign_request(*state_, "get", "/mail", "", "h")),
            "locked: master key not in memory");
  EXPECT_EQ(text(devices::vemo_device_bearer(*state_)), "Bearer dev-token");
  EXPECT_EQ(text(devices::vemo_pending_bearer(*state_)), "locked: master key not in memory");
}

TEST_F(KeyCommandsTest, BearersByRegistration) {
  EXPECT_EQ(text(devices::vemo_device_bearer(*state_)), "not registered: no registered server");
  EXPECT_EQ(text(devices::vemo_pending_bearer(*state_)), "not registered: no pending join");
  // A pending join offers only the pending bearer. The device bearer and signing both require a
  // joined server.
  add_server("pending_join", SqlValue::null());
  ASSERT_TRUE(store::upsert_secret(*state_->db, dek_.span(), "srv-1",
                                   store::SecretName::PendingToken, cc::as_bytes("pend-7")));
  EXPECT_EQ(text(devices::vemo_pending_bearer(*state_)), "Bearer pend-7");
  EXPECT_EQ(text(devices::vemo_device_bearer(*state_)), "not registered: no registered server");
  EXPECT_EQ(text(commands::vemo_sign_request(*state_, "GET", "/", "", "")),
            "not registered: no registered server");
}

TEST_F(KeyCommandsTest, SetupRecoverAndSessionApproval) {
  add_server("joined");
  auto setup = mail_commands::mail_prepare_setup(*state_);
  ASSERT_TRUE(setup) << setup.error().to_string();
  EXPECT_EQ((*setup)["grants"][0]["recipient_id"], "dev-1");
  // The second setup grant opens with the recovery phrase. It is filed under version 4, and
  // recovery must wrap the same key again for this device.
  const std::vector<mail_commands::VersionGrant> grants = {
      {4, (*setup)["grants"][1]["wrapped_key"].get<std::string>()}};
  auto recovered =
      mail_commands::mail_recover(*state_, (*setup)["recovery_phrase"].get<std::string>(), grants);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  auto mail_key = mail_crypto::unwrap_key((*recovered)[0]["wrapped_key"].get<std::string>(),
                                          device_.private_key.span());
  ASSERT_TRUE(mail_key);

  // Neither setup nor recovery loads the mail key into the state, so approval is refused until the
  // test adds it.
  EXPECT_EQ(text(agents::vemo_session_approval(*state_)),
            "invalid input: this device has no mail keys loaded");
  {
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys.emplace(4, std::move(*mail_key));
  }
  auto approval = agents::vemo_session_approval(*state_);
  ASSERT_TRUE(approval) << approval.error().to_string();
  EXPECT_EQ((*approval)["mail_keys"][0]["version"], 4);
  auto sealed = cc::b64_decode((*approval)["encrypted_dek"].get<std::string>());
  ASSERT_TRUE(sealed);
  // 84 bytes fit a 32-byte DEK sealed as its 44-character base64 text, plus a 24-byte nonce and a
  // 16-byte tag.
  EXPECT_EQ(sealed->size(), 84u);

  state_->lock();
  EXPECT_EQ(text(agents::vemo_session_approval(*state_)), "locked: master key not in memory");
  EXPECT_EQ(text(mail_commands::mail_prepare_setup(*state_)), "locked: master key not in memory");
}

}  // namespace
}  // namespace vemo

#endif
