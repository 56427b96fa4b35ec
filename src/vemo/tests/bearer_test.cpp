// Bearer header values by registration state, over a real server store in a temp directory.
#include "src/vemo/bearer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo {
namespace {

namespace store = vemo_client::store;
using vemo_client::SecretBytes;
using vemo_sync_core::SqlValue;

// One row of the table: what is stored for the server and the exact text both functions must then
// give. The name only labels a failure.
struct Registration {
  std::string name;
  std::string status;                        // registration_status as stored
  std::optional<std::string> device_token;   // the plain column
  std::optional<std::string> pending_token;  // the sealed secret, when stored
  std::string device_answer;                 // "vemo_device_bearer"'s value or error text
  std::string pending_answer;                // "vemo_pending_bearer"'s
};

// Folds value and error into one string, so a row can expect either in the same way. The two stay
// distinct because the expected errors start with their kind, such as "crypto error:", and the
// values with "Bearer ". A value that is not a JSON string would make get throw.
std::string answer_text(const AppResult<nlohmann::json>& r) {
  return r ? r->get<std::string>() : r.error().to_string();
}

TEST(BearerTest, ByRegistrationState) {
  const std::string kNoServer = "not registered: no registered server";
  const std::string kNoJoin = "not registered: no pending join";
  const std::vector<Registration> rows = {
      {"pending_init", "pending_init", std::nullopt, std::nullopt, kNoServer, kNoJoin},
      {"pending_join", "pending_join", std::nullopt, "pend-tok-1", kNoServer, "Bearer pend-tok-1"},
      {"pending_join, no token", "pending_join", std::nullopt, std::nullopt, kNoServer,
       "not registered: pending token missing"},
      {"pending_join, token not UTF-8", "pending_join", std::nullopt, "\xff\xfe", kNoServer,
       "crypto error: bad pending token"},
      {"joined", "joined", "dev-tok-9", "stale", "Bearer dev-tok-9", kNoJoin},
      {"joined, no token", "joined", std::nullopt, std::nullopt,
       "not registered: device token missing", kNoJoin},
      // Any status text other than the two exact ones reads as a pending join.
      {"JOINED in capitals", "JOINED", "dev-tok-9", "pend-tok-2", kNoServer, "Bearer pend-tok-2"},
  };
  // Every row seals and opens with this same key, so a "crypto error" in the table comes from the
  // token's bytes, not from a wrong key.
  const auto dek = SecretBytes::random(32);
  for (const auto& row : rows) {
    // A new database per row, since each row inserts the same id "srv-1".
    tarnwick_test_support::TempSyncDb temp("vemo-bearer");
    auto& db = temp.db();
    ASSERT_TRUE(store::init_schema(db));
    // The status goes in as raw text, so that a spelling such as "JOINED" reaches the code that
    // reads the row. The thirteen values are bound by position and must keep the order of
    // kServerColumns.
    auto inserted = db.run(
        "INSERT INTO vemo_servers (" + std::string(store::kServerColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"srv-1", "Tarnwick", "https://mail.example", "dev-1",
         row.device_token ? SqlValue(*row.device_token) : SqlValue::null(), "oak river stone",
         "pub=", "srv=", SqlValue(row.status), SqlValue(std::int64_t{1000}),
         SqlValue(std::int64_t{1000}), SqlValue::null(), SqlValue::null()});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
    // Without a token no secret row exists at all, which is the "pending token missing" case. The
    // "joined" row stores one anyway, to show that a leftover token is not handed out after
    // joining.
    if (row.pending_token) {
      ASSERT_TRUE(store::upsert_secret(db, dek.span(), "srv-1", store::SecretName::PendingToken,
                                       vemo_client::crypto::as_bytes(*row.pending_token)));
    }
    auto current = store::get_server(db, "srv-1");
    // Two checks: the query succeeded, and it found a row.
    ASSERT_TRUE(current && *current) << row.name;

    EXPECT_EQ(answer_text(devices::device_bearer(*current)), row.device_answer) << row.name;
    EXPECT_EQ(answer_text(devices::pending_bearer(db, dek.span(), *current)), row.pending_answer)
        << row.name;
  }
}

TEST(BearerTest, NoServerAndWrongDataKey) {
  tarnwick_test_support::TempSyncDb temp("vemo-bearer");
  ASSERT_TRUE(store::init_schema(temp.db()));
  const auto dek = SecretBytes::random(32);
  EXPECT_EQ(answer_text(devices::device_bearer(std::nullopt)),
            "not registered: no registered server");
  EXPECT_EQ(answer_text(devices::pending_bearer(temp.db(), dek.span(), std::nullopt)),
            "not registered: no pending join");

  // This row lives only in memory and was never inserted, so the answer rests on its id and status
  // and on the secret stored under that id.
  store::VemoServerRow row;
  row.id = "srv-2";
  row.registration_status = store::RegistrationStatus::PendingJoin;
  ASSERT_TRUE(store::upsert_secret(temp.db(), dek.span(), row.id, store::SecretName::PendingToken,
                                   vemo_client::crypto::as_bytes("tok")));
  // The token is present but sealed under the first key, so the answer must be a failed
  // decryption, not a missing token.
  const auto other = SecretBytes::random(32);
  EXPECT_EQ(answer_text(devices::pending_bearer(temp.db(), other.span(), row)),
            "crypto error: decrypt failed");
}

}  // namespace
}  // namespace vemo
