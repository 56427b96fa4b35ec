// The current server, the device identity and the clearing of unfinished registrations.
#include "src/vemo/server_identity.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vemo::commands {
namespace {

using vemo_client::store::SecretName;
using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;

// Each test works on its own database in a fresh temporary directory, unlocked with a data key the
// fixture also holds, so rows and secrets can be written straight into the store beneath the
// functions under test.
class ServerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = init(tmp_ / "data");
    ASSERT_TRUE(s);
    state_ = std::move(*s);
    // The state gets a clone because add_server still needs dek_ afterwards to seal secrets under
    // the key the state opens them with.
    state_->install_keys(dek_.clone(), SecretBytes::random(32));
  }

  // Stores a server row together with its sealed device private key. For id "s" the device is
  // "dev-s" and the secret "key-of-s". The creation time is an SqlValue rather than a number so
  // that a test can store text there. A failed assertion in here leaves this helper only; the test
  // goes on.
  void add_server(std::string id, std::string status, SqlValue created,
                  SqlValue server_key = SqlValue("c2VydmVy"), SqlValue token = SqlValue("tok")) {
    // Bound by position: the thirteen values must stay in the order of kServerColumns and match
    // the thirteen placeholders below.
    const Params row = {SqlValue(id),
                        "Tarnwick",
                        SqlValue("https://" + id),
                        SqlValue("dev-" + id),
                        token,
                        "oak river stone",
                        "pub=",
                        server_key,
                        SqlValue(status),
                        created,
                        SqlValue(1),
                        SqlValue::null(),
                        SqlValue::null()};
    auto r = state_->db->run("INSERT INTO vemo_servers (" +
                                 std::string(vemo_client::store::kServerColumns) +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             row);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(vemo_client::store::upsert_secret(*state_->db, dek_.span(), id,
                                                  SecretName::DevicePrivateKey,
                                                  vemo_client::crypto::as_bytes("key-of-" + id)));
  }

  // Reads the table directly, so rows the store's own listing would pass over still show up;
  // sorting by id makes the result independent of insertion order.
  std::vector<std::string> ids() {
    auto rows = state_->db->query_all_values("SELECT id FROM vemo_servers ORDER BY id", {});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r[0].as_text());
    return out;
  }

  // An identity that is found comes back as "<identity>", so an unexpected success shows as a
  // plain text mismatch instead of reading an error that isn't there.
  std::string identity_error() {
    auto id = device_identity(*state_);
    return id ? "<identity>" : id.error().to_string();
  }

  // Members are destroyed in reverse order, so state_ is gone before the directory holding its
  // data is; keep tmp_ declared first.
  tarnwick_test_support::TempDir tmp_{"vemo-identity"};
  SecretBytes dek_ = SecretBytes::random(32);
  std::unique_ptr<AppState> state_;
};

TEST_F(ServerIdentityTest, NoServer) {
  auto current = current_server(*state_);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);
  EXPECT_EQ(identity_error(), "not registered: no registered server");
  // There is still no server here, so the changed answer shows that the lock is reported ahead of
  // the missing registration.
  state_->lock();
  EXPECT_EQ(identity_error(), "locked: master key not in memory");
}

TEST_F(ServerIdentityTest, CurrentServerIsTheNewestWhateverItsStatus) {
  // The newest row, 300, is neither the first nor the last inserted, so picking by insertion order
  // or by id would fail.
  add_server("a", "joined", SqlValue(100));
  add_server("b", "pending_init", SqlValue(300));
  add_server("c", "joined", SqlValue(200));
  add_server("t", "joined", SqlValue("2026-01-01"));  // unreadable: invisible
  auto current = current_server(*state_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, "b");
  // A pending registration made after a finished one is current, and is not an identity.
  EXPECT_EQ(identity_error(), "not registered: no registered server");
}

TEST_F(ServerIdentityTest, EqualCreationTimesTakeTheLastListed) {
  add_server("x", "joined", SqlValue(100));
  add_server("y", "joined", SqlValue(100));
  auto listed = vemo_client::store::list_servers(*state_->db);
  ASSERT_TRUE(listed);
  auto current = current_server(*state_);
  ASSERT_TRUE(current && *current);
  // Compared with the last listed row rather than with "y": the rule held here is agreement with
  // list_servers on a tie, not a particular id.
  EXPECT_EQ((*current)->id, listed->back().id);
}

TEST_F(ServerIdentityTest, IdentityOfAJoinedServer) {
  // The token is null, and the identity is still expected: it doesn't depend on one.
  add_server("s", "joined", SqlValue(100), SqlValue("c2VydmVy"), SqlValue::null());
  auto id = device_identity(*state_);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->device_id, "dev-s");
  EXPECT_EQ(id->server_public_key_b64, "c2VydmVy");
  EXPECT_EQ(id->device_private_key.view(), "key-of-s");

  // The two removals add up. With the secret gone the key is missing; once the server key is null
  // as well, the incomplete registration is reported instead, so that check comes first.
  ASSERT_TRUE(state_->db->run("DELETE FROM vemo_server_secrets", {}));
  EXPECT_EQ(identity_error(), "not registered: device private key missing");
  ASSERT_TRUE(state_->db->run("UPDATE vemo_servers SET server_public_key_b64 = NULL", {}));
  EXPECT_EQ(identity_error(), "not registered: server registration incomplete");
}

TEST_F(ServerIdentityTest, WrongDataKeyIsACryptoError) {
  add_server("s", "joined", SqlValue(100));
  // The secret was sealed under dek_, and the state now holds another key. The row and secret
  // exist, so the answer must be the failed decryption and not a missing key.
  state_->install_keys(SecretBytes::random(32), SecretBytes::random(32));
  EXPECT_EQ(identity_error(), "crypto error: decrypt failed");
}

TEST_F(ServerIdentityTest, DeleteUnfinishedKeepsOnlyJoined) {
  add_server("p1", "pending_init", SqlValue(1));
  add_server("j", "joined", SqlValue(2));
  add_server("p2", "pending_join", SqlValue(3));
  // Unreadable rows go too when unfinished: a pending row whose time is text would otherwise
  // block every later registration with "server name already exists".
  add_server("p3", "pending_init", SqlValue("yesterday"));
  // A status that matches none of the others goes too: being joined is what keeps a row, not being
  // unknown.
  add_server("p4", "PENDING", SqlValue(4));
  ASSERT_TRUE(delete_unfinished_servers(*state_));
  EXPECT_EQ(ids(), std::vector<std::string>{"j"});
  // add_server stored a secret for each of the five rows, so a single one left shows that secrets
  // are deleted along with their servers.
  auto secrets = state_->db->query_all_values("SELECT server_id FROM vemo_server_secrets", {});
  ASSERT_TRUE(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ(*(*secrets)[0][0].as_text(), "j");
  auto name_taken = state_->db->query_one_values(
      "SELECT id FROM vemo_servers WHERE name = ? LIMIT 1", {SqlValue("Tarnwick")});
  ASSERT_TRUE(name_taken && *name_taken);  // only the joined server holds the name now
  EXPECT_EQ(*(**name_taken)[0].as_text(), "j");
}

TEST_F(ServerIdentityTest, DeleteUnfinishedReportsStoreFailures) {
  // No server was added, so the failure also shows that the secrets table is touched even when
  // there is nothing to delete.
  ASSERT_TRUE(state_->db->execute("DROP TABLE vemo_server_secrets"));
  auto r = delete_unfinished_servers(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "database error: Database error: no such table: vemo_server_secrets");
}

}  // namespace
}  // namespace vemo::commands
