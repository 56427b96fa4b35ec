// The server and secret store over a real SQLite file: the row-reading rule, sealed secrets
// under the data key, local values.
#include "vemo-client/src/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo_client::store {
namespace {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;

// Checks how the store reads and writes server rows, sealed secrets and local values, often going
// around it with raw SQL to plant values of the wrong type or to see what a write left in the
// table. The fixture gives each test a fresh database with the schema in place. Through the tests
// runs one distinction: a missing or wrongly typed value reads as absent, while a failed
// decryption or query is an error. This helper turns a byte into two lower-case hex digits, high
// half first (0x5c gives "5c"), for the key passed to a Python script.
std::string fmt_hex(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = vemo_sync_sqlite::open_sync_db((dir_ / "vemo.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    ASSERT_TRUE(init_schema(*db_));
  }

  // Inserts a row with every column given as a raw value, so that tests can store values of
  // the wrong kind (ones the column's affinity cannot convert).
  void insert_raw(const Params& values) {
    // Values are bound by position: the thirteen placeholders follow the order of kServerColumns,
    // so the list must have thirteen entries in that order.
    auto r = db_->run("INSERT INTO vemo_servers (" + std::string(kServerColumns) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      values);
    // A fatal assertion leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // A complete, readable row of a joined server. Tests overwrite single entries by index, so the
  // order matters: 3 is the device id, 8 the status, 9 and 10 the times, and 11 and 12 the health
  // fields, which start as NULL.
  static Params good_row(std::string id, std::int64_t created) {
    return {SqlValue(id),
            "Tarnwick",
            "https://mail.example",
            "dev-1",
            "token-1",
            "oak river stone",
            "pub=",
            "srv=",
            "joined",
            SqlValue(created),
            SqlValue(created + 1),
            SqlValue::null(),
            SqlValue::null()};
  }

  // Must stay ahead of db_: members are destroyed in reverse order, so the fixture's hold on the
  // database ends before the directory object does.
  tarnwick_test_support::TempDir dir_{"vemo-store"};
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
};

TEST_F(StoreTest, SchemaIsIdempotent) {
  // SetUp has already created the schema, so this is the second run on the same database.
  ASSERT_TRUE(init_schema(*db_));
  for (const char* table : {"vemo_servers", "vemo_server_secrets", "vemo_local_kv"}) {
    auto columns = db_->table_columns(table);
    ASSERT_TRUE(columns);
    EXPECT_FALSE(columns->empty()) << table;
  }
}

// A wrong type in a required column hides the whole row, whereas in an optional column it empties
// only that field. Neither counts as an error, so one bad row cannot make the list of servers
// fail.
TEST_F(StoreTest, RowReadingRule) {
  struct Case {
    const char* what;
    int column;
    SqlValue value;
    bool readable;
  };
  // The wrong types survive the insert because SQLite's affinity never converts a blob and turns
  // neither "2026-01-01" nor 1.5 into an integer.
  const Case cases[] = {
      {"registration_status as blob", 8, SqlValue(vemo_sync_core::Blob{7}), false},
      {"name as blob", 1, SqlValue(vemo_sync_core::Blob{1}), false},
      {"created_at as text", 9, SqlValue("2026-01-01"), false},
      {"updated_at as real", 10, SqlValue(1.5), false},
      {"device_id as blob reads absent", 3, SqlValue(vemo_sync_core::Blob{5}), true},
      {"device_token NULL reads absent", 4, SqlValue::null(), true},
      {"server key as blob reads absent", 7, SqlValue(vemo_sync_core::Blob{2}), true},
      {"health_at as text reads absent", 11, SqlValue("now"), true},
      {"health_ok 0 reads false", 12, SqlValue(0), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n goes up here, before the next line uses it: the first case gets the id "row0" and the
    // creation time 1001.
    const std::string id = "row" + std::to_string(n++);
    Params row = good_row(id, 1000 + n);
    row[c.column] = c.value;
    insert_raw(row);
    auto got = get_server(*db_, id);
    // The call itself succeeds for an unreadable row too; only the optional inside it is empty.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->has_value(), c.readable) << c.what;
  }
  auto listed = list_servers(*db_);
  ASSERT_TRUE(listed);
  // Nine rows went in and the first four are unreadable, which leaves "row4" to "row8".
  EXPECT_EQ(listed->size(), 5u);

  // Case 4, the device id stored as a blob: that field is absent while its neighbour, the token,
  // is still read.
  auto absent = get_server(*db_, "row4");
  ASSERT_TRUE(absent && *absent);
  EXPECT_FALSE((*absent)->device_id);
  EXPECT_EQ((*absent)->device_token, vemo_sync_core::SecretText::copy_of("token-1"));
  // Case 8: the stored 0 comes back as false, while the health time, still NULL from good_row, is
  // absent.
  auto health = get_server(*db_, "row8");
  ASSERT_TRUE(health && *health);
  EXPECT_EQ((*health)->last_health_ok, false);
  EXPECT_FALSE((*health)->last_health_at);
}

// Matching is exact and case-sensitive, and any other text falls back to PendingJoin, so an
// unknown status is never taken for a joined server.
TEST(StoreStatus, RegistrationStatusReadsExactTextsOnly) {
  const std::pair<const char*, RegistrationStatus> cases[] = {
      {"joined", RegistrationStatus::Joined},
      {"pending_init", RegistrationStatus::PendingInit},
      {"pending_join", RegistrationStatus::PendingJoin},
      {"PENDING_INIT", RegistrationStatus::PendingJoin},
      {"Joined", RegistrationStatus::PendingJoin},
      {"", RegistrationStatus::PendingJoin},
  };
  for (const auto& [text, status] : cases) {
    EXPECT_EQ(parse_registration_status(text), status) << text;
  }
}

TEST_F(StoreTest, ListsNewestFirstAndDeletesWithSecrets) {
  // Inserted neither in ascending nor in descending order of creation time, so plain insertion
  // order, forwards or backwards, would fail the checks below.
  insert_raw(good_row("old", 100));
  insert_raw(good_row("new", 300));
  insert_raw(good_row("mid", 200));
  auto listed = list_servers(*db_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "new");
  EXPECT_EQ((*listed)[2].id, "old");
  EXPECT_EQ((*listed)[0].registration_status, RegistrationStatus::Joined);
  EXPECT_EQ((*listed)[0].server_public_key_b64, "srv=");

  const auto dek = SecretBytes::random(32);
  ASSERT_TRUE(
      upsert_secret(*db_, dek.span(), "mid", SecretName::MasterKey, crypto::as_bytes("master")));
  ASSERT_TRUE(delete_server(*db_, "mid"));
  // Deleting an id that does not exist is a success, not an error.
  ASSERT_TRUE(delete_server(*db_, "never-there"));
  auto gone = get_server(*db_, "mid");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The only secret belonged to "mid", so an empty table shows that it was deleted together with
  // its server.
  auto count = db_->query_one_values("SELECT COUNT(*) FROM vemo_server_secrets", {});
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(*(**count)[0].as_integer(), 0);
}

TEST_F(StoreTest, SecretsAreSealedUnderTheDek) {
  const auto dek = SecretBytes::random(32);
  const std::string plain = "device private key bytes";
  ASSERT_TRUE(
      upsert_secret(*db_, dek.span(), "s1", SecretName::DevicePrivateKey, crypto::as_bytes(plain)));

  auto stored = db_->query_one_values(
      "SELECT key, encrypted_value FROM vemo_server_secrets WHERE server_id = 's1'", {});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*(**stored)[0].as_text(), "device_private_key");
  const auto* blob = (**stored)[1].as_blob();
  ASSERT_NE(blob, nullptr);
  // 24 bytes of text plus the 12-byte nonce and the 16-byte tag make 52.
  EXPECT_EQ(blob->size(), plain.size() + crypto::kAesBlobOverhead);
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find(plain), std::string::npos);

  auto opened = get_secret(*db_, dek.span(), "s1", SecretName::DevicePrivateKey);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->view(), plain);

  // Every refusal, as the interface would see it.
  const auto short_dek = SecretBytes::random(16);
  // Has the right length, unlike the 16-byte key, so it gets past the length check and fails only
  // when the blob is decrypted. The two cases have different error texts.
  const auto wrong_dek = SecretBytes::random(32);
  auto too_short = get_secret(*db_, short_dek.span(), "s1", SecretName::DevicePrivateKey);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().to_string(), "crypto error: invalid AES-256 key length");
  auto wrong = get_secret(*db_, wrong_dek.span(), "s1", SecretName::DevicePrivateKey);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "crypto error: decrypt failed");
  // No row: none, whatever the key.
  auto missing = get_secret(*db_, short_dek.span(), "s1", SecretName::MasterKey);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Sealing with a bad key writes nothing.
  auto refused =
      upsert_secret(*db_, short_dek.span(), "s1", SecretName::MasterKey, crypto::as_bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "crypto error: invalid AES-256 key length");
  // Read with the right key, so that a row written by the refused call would show up here.
  auto after = get_secret(*db_, dek.span(), "s1", SecretName::MasterKey);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// The stored blob opened by an independent AES-256-GCM (python3-cryptography): nonce(12) ‖
// ciphertext ‖ tag(16), no associated data.
TEST_F(StoreTest, StoredBlobOpensWithAnIndependentAesGcm) {
  const auto dek = SecretBytes::random(32);
  ASSERT_TRUE(upsert_secret(*db_, dek.span(), "s", SecretName::MasterKey,
                            crypto::as_bytes("the master key")));
  // Hex carries the binary value as text into the script. The query needs no WHERE, as the table
  // holds just this one secret.
  auto stored = db_->query_one_values("SELECT hex(encrypted_value) FROM vemo_server_secrets", {});
  ASSERT_TRUE(stored && *stored);
  std::string key_hex;
  for (auto b : dek.span()) key_hex += fmt_hex(b);
  // Double quotes only inside: the script travels in single quotes through the shell.
  const std::string script =
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "b = bytes.fromhex(\"" +
      *(**stored)[0].as_text() +
      "\")\n"
      "k = bytes.fromhex(\"" +
      key_hex +
      "\")\n"
      "print(AESGCM(k).decrypt(b[:12], b[12:], None).decode())";
  // Blob and key consist of hex digits only, so neither can break the quoting. With 2>&1 a Python
  // error, such as a missing module, lands in the output and is shown by the failed comparison.
  const std::string cmd = "python3 -c '" + script + "' 2>&1";
  std::string out;
  // If the shell cannot be started, out stays empty and the comparison below fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // The line break comes from Python's print, not from the secret.
  EXPECT_EQ(out, "the master key\n");
}

TEST_F(StoreTest, SecretEdgeCases) {
  const auto dek = SecretBytes::random(32);
  // A value that is not a blob reads as none, not as an error.
  ASSERT_TRUE(
      db_->run("INSERT INTO vemo_server_secrets VALUES ('s', 'master_key', 'text', 1)", {}));
  auto text_value = get_secret(*db_, dek.span(), "s", SecretName::MasterKey);
  ASSERT_TRUE(text_value);
  EXPECT_FALSE(*text_value);

  // Rewriting keeps one row with the second value, under a fresh nonce.
  ASSERT_TRUE(
      upsert_secret(*db_, dek.span(), "s", SecretName::PendingToken, crypto::as_bytes("first")));
  // The same plaintext is sealed under the same key before and after this read, so the two blobs
  // can differ only through the nonce.
  auto first = db_->query_one_values(
      "SELECT encrypted_value FROM vemo_server_secrets WHERE key = 'pending_token'", {});
  ASSERT_TRUE(
      upsert_secret(*db_, dek.span(), "s", SecretName::PendingToken, crypto::as_bytes("first")));
  // SQLite allows a plain column next to COUNT(*). With a count of 1 the value can only come from
  // the single row, which shows that the second write replaced the first.
  auto again = db_->query_one_values(
      "SELECT encrypted_value, COUNT(*) FROM vemo_server_secrets WHERE key = 'pending_token'", {});
  ASSERT_TRUE(first && *first && again && *again);
  EXPECT_NE((**first)[0], (**again)[0]);
  EXPECT_EQ(*(**again)[1].as_integer(), 1);
  ASSERT_TRUE(
      upsert_secret(*db_, dek.span(), "s", SecretName::PendingToken, crypto::as_bytes("second")));
  auto opened = get_secret(*db_, dek.span(), "s", SecretName::PendingToken);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->view(), "second");

  // A damaged blob fails to open.
  ASSERT_TRUE(db_->run("UPDATE vemo_server_secrets SET encrypted_value = ? WHERE key = ?",
                       {SqlValue(vemo_sync_core::Blob(12, 0)), "pending_token"}));
  // Twelve bytes cover the nonce but leave no room for a tag, so the error speaks of an invalid
  // blob and not of a failed decryption.
  auto damaged = get_secret(*db_, dek.span(), "s", SecretName::PendingToken);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().to_string(), "crypto error: invalid encrypted blob");
}

TEST_F(StoreTest, LocalValues) {
  auto missing = get_local_value(*db_, "tarnwick_owner_created");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(set_local_value(*db_, "tarnwick_owner_created", "1", 5));
  ASSERT_TRUE(set_local_value(*db_, "tarnwick_owner_created", "2", 9));
  auto got = get_local_value(*db_, "tarnwick_owner_created");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2");
  // The caller supplies the time, and the second write replaced it along with the value: 9 instead
  // of 5, still in a single row.
  auto row = db_->query_one_values("SELECT updated_at, COUNT(*) FROM vemo_local_kv", {});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(**row)[0].as_integer(), 9);
  EXPECT_EQ(*(**row)[1].as_integer(), 1);
  // A value that is not text reads as none.
  ASSERT_TRUE(db_->run("INSERT INTO vemo_local_kv VALUES ('n', X'00', 1)", {}));
  auto number = get_local_value(*db_, "n");
  ASSERT_TRUE(number);
  EXPECT_FALSE(*number);
}

TEST_F(StoreTest, DatabaseFailuresCarryTheSyncErrorText) {
  // Dropping the table makes the next read fail inside SQLite, not merely find nothing.
  ASSERT_TRUE(db_->execute("DROP TABLE vemo_local_kv"));
  auto r = get_local_value(*db_, "k");
  ASSERT_FALSE(r);
  // Two layers are visible in the text: the client's own lower-case prefix, then the message of
  // the database layer, kept whole.
  EXPECT_EQ(r.error().to_string(), "database error: Database error: no such table: vemo_local_kv");
}

TEST(StoreClock, UnixMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = unix_millis_now();
  // The two bounds pin down the unit: a count of seconds would fall far below before, and a count
  // of microseconds far above the minute allowed for a slow machine.
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace vemo_client::store
