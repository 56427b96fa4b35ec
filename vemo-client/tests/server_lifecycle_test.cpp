// The server lifecycle, the enrolment flows' store side and the device identifier over a
// real SQLite file.
#include "vemo-client/src/server_lifecycle.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/flows.hpp"
#include "vemo-client/src/identifier.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo_client::store {
namespace {

using vemo_sync_core::SqlValue;

// Takes server rows from creation through the join and init calls to the joined state, checking
// after each step both the row and the secrets stored beside it. The fixture opens a database file
// in a temporary directory and creates the schema before each test, so no rows carry over. Secrets
// are sealed under dek_, and the tests decrypt them straight from the table, so a value left under
// the wrong key shows up. Tests without the fixture cover normalisation, server ids and the
// three-word identifier, which need no database.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = vemo_sync_sqlite::open_sync_db((dir_ / "vemo.sqlite").string());
    // A fatal failure in SetUp keeps the test body from running, which is why the tests can use
    // db_ without checking it.
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    ASSERT_TRUE(init_schema(*db_));
  }

  // Returns the new server's id. A failure is recorded with EXPECT and gives an empty id, because
  // a fatal assertion cannot be used in a function that returns a value.
  std::string create_join(std::string_view url = "https://mail.example") {
    auto created = create_server_via_join(*db_, dek_.span(), "Tarnwick", url, "moon-moon-moon",
                                          "pub=", device_key_.span());
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created->server_id : "";
  }

  // secret name -> plaintext, for one server, opened under `dek`.
  std::map<std::string, std::string> secrets(std::string_view id, const SecretBytes& dek) {
    auto rows = db_->query_all_values(
        "SELECT key, encrypted_value FROM vemo_server_secrets WHERE server_id = ?",
        {SqlValue(std::string(id))});
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    for (const auto& row : *rows) {
      // The blob pointer is dereferenced unchecked, so this helper may only be asked about servers
      // whose secrets are all blobs. The text value planted by one test sits under 'orphan', an id
      // that is not passed here.
      auto plain = crypto::aes256gcm_decrypt(dek.span(), *row[1].as_blob());
      // A value that does not decrypt stays in the map under a marker, so a comparison shows which
      // secret failed instead of a missing entry.
      out[*row[0].as_text()] = plain ? std::string(plain->view()) : "<does not open>";
    }
    return out;
  }

  // Meant for SELECT COUNT queries, which give exactly one row even for an empty table; the
  // result, the row and the integer are dereferenced without a check.
  std::int64_t count(const std::string& sql) {
    auto row = db_->query_one_values(sql, {});
    return *(**row)[0].as_integer();
  }

  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // connection before the directory object goes.
  tarnwick_test_support::TempDir dir_{"vemo-lifecycle"};
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
  SecretBytes dek_ = SecretBytes::random(32);
  SecretBytes device_key_ =
      SecretBytes::copy_of(std::string_view("device-private-key-32-bytes-long"));
};

// A name loses only the white space at its ends; a URL then loses its trailing slashes too. " / "
// shows the difference: as a name it becomes "/", as a URL nothing is left.
TEST(ServerNormalisation, TrimsUnicodeWhiteSpaceAndTrailingSlashes) {
  struct Case {
    std::string in, name, url;
  };
  // In the U+200B case the ordinary space stays as well, since trimming stops at the first
  // character that is not white space.
  const Case cases[] = {
      {"  https://a.example//  ", "https://a.example//", "https://a.example"},
      {"\t\u00a0\u3000https://a.example/x/\u2028", "https://a.example/x/", "https://a.example/x"},
      {"https://a.example", "https://a.example", "https://a.example"},
      {" / ", "/", ""},
      {"\u200b https://a", "\u200b https://a", "\u200b https://a"},  // U+200B is no white space
      {"\xff ", "\xff", "\xff"},                                     // malformed text is kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_server_name(c.in), c.name) << c.in;
    EXPECT_EQ(normalize_server_url(c.in), c.url) << c.in;
  }
}

TEST(ServerId, TwelveCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_server_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of(kServerIdAlphabet), std::string::npos) << id;
    seen.insert(id);
  }
  // 200 draws must give 200 different ids, which catches a generator that is stuck or restarts
  // from the same state.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceIdentifier, ThreeListedWordsWithEvenFrequencies) {
  const std::set<std::string_view> words(identifier::kWords.begin(), identifier::kWords.end());
  // Counted separately for each position, because a bias in one position could be evened out in a
  // common total.
  std::map<std::string, int> per_position[3];
  constexpr int kDraws = 18000;
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = identifier::generate_identifier();
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const auto dash = id.find('-', start);
      // For the last word dash is npos; substr cuts the huge length down to the end of the string,
      // so the word is stored before the loop breaks.
      parts.push_back(id.substr(start, dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    ASSERT_EQ(parts.size(), 3u) << id;
    for (int p = 0; p < 3; ++p) {
      ASSERT_TRUE(words.contains(parts[p])) << id;
      ++per_position[p][parts[p]];
    }
  }
  // Each word is expected 1000 times per position; 800..1200 is over six standard deviations.
  for (int p = 0; p < 3; ++p) {
    // A word that was never drawn has no entry in the map and would escape the loop below, so the
    // number of entries is checked first: 18000 draws over 18 words give the expected 1000.
    ASSERT_EQ(per_position[p].size(), 18u);
    for (const auto& [word, n] : per_position[p]) {
      EXPECT_GT(n, 800) << word << " at " << p;
      EXPECT_LT(n, 1200) << word << " at " << p;
    }
  }
}

TEST_F(LifecycleTest, UniquenessComparesNormalisedUrlThenName) {
  const std::string id = create_join("  https://mail.example// ");
  auto row = get_server(*db_, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->server_url, "https://mail.example");
  EXPECT_EQ((*row)->registration_status, RegistrationStatus::PendingJoin);

  // Name and URL both clash here, and the error names the URL, which shows that it is compared
  // first. The trailing slash is gone before the comparison.
  auto again = create_server_via_join(*db_, dek_.span(), "Tarnwick", "https://mail.example/", "x",
                                      "pub=", device_key_.span());
  EXPECT_EQ(again.error().to_string(), "invalid input: server URL already exists");
  // The upper-case host counts as a different URL, so this call gets past the URL check and fails
  // on the name, which equals the stored one once its spaces are trimmed.
  auto other_case = create_server_via_init(*db_, dek_.span(), " Tarnwick ", "https://MAIL.example",
                                           "x", "pub=", device_key_.span(), dek_.span(), "c");
  EXPECT_EQ(other_case.error().to_string(), "invalid input: server name already exists");
  // A join writes one row and one secret, so a count of one in each table shows that neither
  // refused call left anything behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vemo_servers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vemo_server_secrets"), 1);
}

TEST_F(LifecycleTest, JoinMovesThroughItsStatesAndSecrets) {
  const std::string id = create_join();
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(secrets(id, dek_), (Map{{"device_private_key", std::string(device_key_.view())}}));

  ASSERT_TRUE(store_pending_join(*db_, dek_.span(), id, "dev-1", "pending-1"));
  // Asking again replaces the device id and the pending token of the first request; the status
  // stays at pending.
  ASSERT_TRUE(store_pending_join(*db_, dek_.span(), id, "dev-2", "pending-2"));
  auto row = get_server(*db_, id);
  EXPECT_EQ((*row)->device_id, "dev-2");
  EXPECT_EQ((*row)->registration_status, RegistrationStatus::PendingJoin);
  EXPECT_EQ(secrets(id, dek_)["pending_token"], "pending-2");

  const SecretBytes master = SecretBytes::random(32);
  ASSERT_TRUE(
      finalize_join_with_master_key(*db_, dek_.span(), id, "token-1", "srv=", master.span()));
  row = get_server(*db_, id);
  EXPECT_EQ((*row)->registration_status, RegistrationStatus::Joined);
  // The finish takes no device id, so the one stored with the last pending request must survive
  // it.
  EXPECT_EQ((*row)->device_id, "dev-2");
  EXPECT_EQ((*row)->device_token, vemo_sync_core::SecretText::copy_of("token-1"));
  EXPECT_EQ((*row)->server_public_key_b64, "srv=");
  // Comparing the whole map also proves that the pending token was deleted when the master key
  // came in.
  EXPECT_EQ(secrets(id, dek_), (Map{{"device_private_key", std::string(device_key_.view())},
                                    {"master_key", std::string(master.view())}}));
  // A finish of any state marks the row joined.
  ASSERT_TRUE(finalize_init(*db_, id, "dev-3", "token-3", "srv3=", 42));
  EXPECT_EQ(get_server(*db_, id).value()->device_id, "dev-3");
}

TEST_F(LifecycleTest, AnUnknownServerIdFailsAndWritesNothing) {
  create_join();
  const std::string before_rows = "SELECT COUNT(*) FROM vemo_servers WHERE device_id IS NOT NULL";
  const SecretBytes master = SecretBytes::random(32);
  // All three calls run while the list is being built, before the first assertion in the loop
  // body.
  for (auto r :
       {store_pending_join(*db_, dek_.span(), "nope", "dev", "tok"),
        finalize_init(*db_, "nope", "dev", "tok", "srv=", 1),
        finalize_join_with_master_key(*db_, dek_.span(), "nope", "tok", "srv=", master.span())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: unknown server");
  }
  // The existing server still has no device id, so an update for an unknown id did not land on
  // another row either.
  EXPECT_EQ(count(before_rows), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vemo_server_secrets WHERE server_id = 'nope'"), 0);
}

// A pass may be repeated after an interruption: a secret that already opens under the next key is
// left alone, and a value that is not a blob is skipped.
TEST_F(LifecycleTest, ReencryptionMovesEveryOpenableSecretPastNonSecrets) {
  // A text value first in table order must not hide the secrets after it.
  ASSERT_TRUE(db_->run("INSERT INTO vemo_server_secrets VALUES ('orphan', 'note', 'text', 1)", {}));
  const std::string a = create_join("https://a.example");
  ASSERT_TRUE(store_pending_join(*db_, dek_.span(), a, "dev", "pending"));
  const SecretBytes next = SecretBytes::random(32);
  // One secret already under the next key, as an interrupted earlier pass leaves it.
  ASSERT_TRUE(upsert_secret(*db_, next.span(), "other", SecretName::MasterKey, dek_.span()));

  auto moved = reencrypt_all_secrets(*db_, dek_.span(), next.span());
  ASSERT_TRUE(moved) << moved.error().to_string();
  // The two are the device key and the pending token of server a. The text row and the secret
  // already under the next key count neither as resealed nor as unreadable.
  EXPECT_EQ(moved->resealed, 2u);
  EXPECT_TRUE(moved->unreadable.empty());
  EXPECT_EQ(secrets(a, next)["device_private_key"], std::string(device_key_.view()));
  EXPECT_EQ(secrets(a, next)["pending_token"], "pending");
  EXPECT_EQ(secrets("other", next)["master_key"], std::string(dek_.view()));
  // Both secrets of the server carry one common update time after the pass.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM vemo_server_secrets WHERE server_id = '" +
                  a + "'"),
            1);
  auto text = db_->query_one_values(
      "SELECT encrypted_value FROM vemo_server_secrets WHERE server_id = 'orphan'", {});
  EXPECT_EQ(*(**text)[0].as_text(), "text");
  // Repeated: nothing is left under the old key.
  EXPECT_EQ(reencrypt_all_secrets(*db_, dek_.span(), next.span())->resealed, 0u);
}

TEST_F(LifecycleTest, ASecretUnderNeitherKeyIsReportedAndLeftAsItIs) {
  const std::string a = create_join();
  // Long enough for a 12-byte nonce, a 16-byte tag and 12 bytes of ciphertext, so it has to be
  // refused by decryption and not for its length.
  const std::vector<std::uint8_t> junk(40, 7);
  ASSERT_TRUE(db_->run("INSERT INTO vemo_server_secrets VALUES ('orphan', 'junk', ?, 1)",
                       {SqlValue(junk)}));
  const SecretBytes next = SecretBytes::random(32);
  auto moved = flows::reencrypt_secrets_after_dek_swap(*db_, dek_.span(), next.span());
  // The pass as a whole still succeeds; a caller learns of a damaged value only from the
  // unreadable list, which names server id and key.
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->resealed, 1u);
  EXPECT_EQ(moved->unreadable, (std::vector<SecretRef>{{"orphan", "junk"}}));
  // The readable secret moved on; the damaged value is still there, byte for byte.
  EXPECT_EQ(secrets(a, next)["device_private_key"], std::string(device_key_.view()));
  auto kept = db_->query_one_values(
      "SELECT encrypted_value FROM vemo_server_secrets WHERE server_id = 'orphan'", {});
  EXPECT_EQ(*(**kept)[0].as_blob(), junk);
}

TEST_F(LifecycleTest, CheckPublicKeyRefusesBadTextsAndSmallOrderPoints) {
  const auto pair = crypto::generate_device_keypair();
  EXPECT_TRUE(flows::check_public_key(crypto::b64_encode(pair.public_key), "server public key"));
  // The checks run from the text inwards: base64, then the length of 32 bytes, then the point
  // itself. The last two entries have the right length and fail only as points; a key agreement
  // with a point of small order has just a handful of possible results, whatever the private key
  // is.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "crypto error: invalid server public key base64"},
      {crypto::b64_encode(std::vector<std::uint8_t>(31, 9)),
       "crypto error: invalid server public key length"},
      {crypto::b64_encode(std::vector<std::uint8_t>(32, 0)),
       "crypto error: server public key is a low-order point"},
      {crypto::b64_encode(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "crypto error: server public key is a low-order point"},
  };
  for (const auto& [text, error] : cases) {
    auto r = flows::check_public_key(text, "server public key");
    ASSERT_FALSE(r) << text;
    // The label handed in comes back inside the error text, so the full text is compared.
    EXPECT_EQ(r.error().to_string(), error);
  }
}

}  // namespace
}  // namespace vemo_client::store
