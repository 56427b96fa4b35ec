// Opening sealed values with real keys: fields sealed by sealed_field::seal under row keys
// wrapped by wrap_key for a mail key pair.
#include "src/vemo/opener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo {
namespace {

using vemo_sync_core::SqlValue;
namespace crypto = vemo_client::crypto;

// One mail key version: its private key and a row key wrapped for its public key.
struct MailKey {
  SecretBytes private_key = SecretBytes::random(32);
  // Computed from private_key, which must stay declared above it because members are initialised
  // in declaration order.
  crypto::Key32 public_key = *crypto::ecdh::public_key_from_private(private_key.span());
};

struct RowKey {
  // Random for each RowKey unless given. Tests that write both members in braces keep a known key
  // and pair it with a damaged wrapping.
  SecretBytes key = mail_crypto::random_key();
  std::string wrapped;
};

// Each call makes a new row key, so two calls for the same mail key give two different keys and
// two different wrapped texts.
RowKey row_key_for(const MailKey& mail) {
  RowKey r;
  r.wrapped = *mail_crypto::wrap_key(r.key.span(), mail.public_key);
  return r;
}

// The wrapped key with one byte of its encrypted part changed: still well formed, never opens.
std::string damaged(const std::string& wrapped) {
  auto bytes = *crypto::b64_decode(wrapped);
  // XOR with 1 changes the byte whatever it was, for example 0x40 to 0x41, and leaves the length
  // alone. The text still decodes, and the failure comes at the unwrap.
  bytes[70] ^= 0x01;
  return crypto::b64_encode(bytes);
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 7 is the one loaded for every test; other versions count as not loaded unless a test
    // adds them. The map gets a clone, so mail7_ keeps its own private key.
    keys_.emplace(7, mail7_.private_key.clone());
    row_ = row_key_for(mail7_);
  }
  // The result carries the wrapped key and the version along with the text, so open_fields needs
  // only the row id and the column name besides it.
  std::string seal(const RowKey& rk, std::uint32_t version, std::string_view plain,
                   std::string_view row_id, std::string_view column) {
    auto s = sealed_field::seal(rk.key.span(), rk.wrapped, version, plain, row_id, column);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(s) << s.error().to_string();
    return s.value_or("");
  }
  // Just the encrypted text, without a wrapped key or version. Those come from separate values,
  // which open_with_row_key takes as ack and version.
  std::string field(const RowKey& rk, std::string_view plain, std::string_view row_id,
                    std::string_view column) {
    return *mail_crypto::encrypt_field(rk.key.span(), plain, row_id, column);
  }

  MailKey mail7_;
  MailKeyMap keys_;
  RowKey row_;
};

TEST_F(OpenerTest, OpenFieldsCases) {
  // The field is sealed under the right row key; only the wrapped copy that travels with it is
  // damaged, so the unwrap is the step that fails.
  const RowKey other_wrap{row_.key.clone(), damaged(row_.wrapped)};
  struct Case {
    const char* what;
    FieldList fields;
    FieldList expected;
    bool ok;
  };
  // A value that can't be opened is replaced, never left sealed: subjects become "(Unable to
  // decrypt)", the other columns an empty string. The result is then false, but the remaining
  // fields are still handled, as the plain message_text in the third case shows.
  const std::vector<Case> cases = {
      {"sealed subject and body open",
       {{"message_subject", seal(row_, 7, "Hello", "r1", "message_subject")},
        {"message_body", seal(row_, 7, "Body", "r1", "message_body")}},
       {{"message_subject", "Hello"}, {"message_body", "Body"}},
       true},
      {"plain and absent values pass",
       {{"message_subject", "plain subject"}, {"message_body", std::nullopt}},
       {{"message_subject", "plain subject"}, {"message_body", std::nullopt}},
       true},
      {"version not loaded",
       {{"thread_subject", seal(row_, 9, "S", "r1", "thread_subject")},
        {"message_body", seal(row_, 9, "B", "r1", "message_body")},
        {"message_text", "plain"}},
       {{"thread_subject", "(Unable to decrypt)"}, {"message_body", ""}, {"message_text", "plain"}},
       false},
      {"damaged wrapped key",
       {{"message_subject", seal(other_wrap, 7, "S", "r1", "message_subject")}},
       {{"message_subject", "(Unable to decrypt)"}},
       false},
      {"sealed for another row",
       {{"message_body", seal(row_, 7, "B", "r2", "message_body")}},
       {{"message_body", ""}},
       false},
      {"sealed for another column",
       {{"message_quote", seal(row_, 7, "B", "r1", "message_body")}},
       {{"message_quote", ""}},
       false},
      {"empty list", {}, {}, true},
  };
  for (const auto& c : cases) {
    // A new Opener for each case, so no key remembered from an earlier case can affect the result.
    Opener opener(keys_);
    FieldList fields = c.fields;
    EXPECT_EQ(opener.open_fields("r1", fields), c.ok) << c.what;
    EXPECT_EQ(fields, c.expected) << c.what;
  }
}

// Opening from a list left unchanged answers what opening the list in place answers, and
// replaces whatever the output held.
TEST_F(OpenerTest, OpenFieldsIntoAnotherList) {
  // One list that opens fully, one that mixes an unloaded version and a wrong row with a good
  // field, and an empty one.
  const FieldList lists[] = {
      {{"message_subject", seal(row_, 7, "Hello", "r1", "message_subject")},
       {"message_body", std::nullopt},
       {"message_text", "plain"},
       {"message_quote", seal(row_, 7, "Q", "r1", "message_quote")}},
      {{"thread_subject", seal(row_, 9, "S", "r1", "thread_subject")},
       {"message_body", seal(row_, 7, "B", "r2", "message_body")},
       {"message_text", seal(row_, 7, "T", "r1", "message_text")}},
      {},
  };
  for (const auto& list : lists) {
    FieldList in_place = list;
    // Two openers, so that the second call can't draw on keys the first one has already unwrapped.
    Opener first(keys_);
    const bool in_place_ok = first.open_fields("r1", in_place);
    Opener second(keys_);
    // Starts with an entry found in none of the lists. For the empty list the output must end up
    // empty, not keep this entry.
    FieldList out = {{"stale", "value"}};
    EXPECT_EQ(second.open_fields("r1", list, out), in_place_ok);
    EXPECT_EQ(out, in_place);
  }
}

TEST_F(OpenerTest, OpenWithRowKeyCases) {
  const std::string name = field(row_, "report.pdf", "a1", "attachment_filename");
  const std::string subject = field(row_, "Hi", "a1", "message_subject");
  struct Case {
    const char* what;
    std::optional<SqlValue> ack;
    std::optional<SqlValue> version;
    std::optional<std::string> opened_name;
    std::optional<std::string> opened_subject;
    bool ok;
  };
  // An ack that is absent, NULL or empty marks a plain row: the values pass through untouched,
  // here still as encrypted text, and the result is true. With an ack, the version must lead to a
  // loaded key: 7.9 is cut to 7 and found, while -3 becomes 0, which is not loaded.
  const std::vector<Case> cases = {
      {"integer version", SqlValue(row_.wrapped), SqlValue(7), "report.pdf", "Hi", true},
      {"text version", SqlValue(row_.wrapped), SqlValue("7"), "report.pdf", "Hi", true},
      {"real version drops its fraction", SqlValue(row_.wrapped), SqlValue(7.9), "report.pdf", "Hi",
       true},
      {"empty ack: plain row", SqlValue(""), std::nullopt, name, subject, true},
      {"NULL ack: plain row", SqlValue::null(), SqlValue(7), name, subject, true},
      {"no ack: plain row", std::nullopt, SqlValue(7), name, subject, true},
      {"missing version", SqlValue(row_.wrapped), std::nullopt, "", "(Unable to decrypt)", false},
      {"unreadable version", SqlValue(row_.wrapped), SqlValue("seven"), "", "(Unable to decrypt)",
       false},
      {"version not loaded", SqlValue(row_.wrapped), SqlValue(8), "", "(Unable to decrypt)", false},
      {"ack does not unwrap", SqlValue(damaged(row_.wrapped)), SqlValue(7), "",
       "(Unable to decrypt)", false},
      {"negative version clamps to 0", SqlValue(row_.wrapped), SqlValue(-3), "",
       "(Unable to decrypt)", false},
  };
  for (const auto& c : cases) {
    Opener opener(keys_);
    FieldList fields = {{"attachment_filename", name},
                        {"message_subject", subject},
                        {"message_body", std::nullopt}};
    EXPECT_EQ(opener.open_with_row_key(c.ack, c.version, "a1", fields), c.ok) << c.what;
    EXPECT_EQ(fields[0].second, c.opened_name) << c.what;
    EXPECT_EQ(fields[1].second, c.opened_subject) << c.what;
    // An absent value stays absent even in a row that fails; it does not turn into the replacement
    // text.
    EXPECT_FALSE(fields[2].second) << c.what;
  }
}

TEST_F(OpenerTest, VersionsClampToTheUnsignedRange) {
  // A key at the top of the range opens rows whose version reads above it.
  MailKey top;
  // 4294967295 is 2^32 - 1, the largest version a 32-bit unsigned number holds.
  keys_.emplace(4294967295u, top.private_key.clone());
  const RowKey rk = row_key_for(top);
  // 2^40, 1e300 and the text "inf" lie above the range and must become 4294967295, not wrap
  // around; 2^40 cut to 32 bits would be 0. The text "4294967295.5" must end there too. The field
  // opens only if the lookup reaches that key.
  for (const SqlValue& version : {SqlValue(std::int64_t{1} << 40), SqlValue(1e300),
                                  SqlValue("4294967295.5"), SqlValue("inf")}) {
    Opener opener(keys_);
    FieldList fields = {{"f", field(rk, "x", "r", "f")}};
    EXPECT_TRUE(opener.open_with_row_key(SqlValue(rk.wrapped), version, "r", fields))
        << version.debug_string();
  }
}

TEST_F(OpenerTest, OneUnwrapPerDistinctKeyPair) {
  Opener opener(keys_);
  // Another row key under the same mail key version, so the wrapped text has to be part of what a
  // remembered key is found by.
  const RowKey second = row_key_for(mail7_);
  for (int row = 0; row < 3; ++row) {
    const std::string id = "r" + std::to_string(row);
    FieldList fields = {{"message_subject", seal(row_, 7, "S", id, "message_subject")},
                        {"message_body", seal(row_, 7, "B", id, "message_body")},
                        {"message_text", seal(second, 7, "T", id, "message_text")}};
    EXPECT_TRUE(opener.open_fields(id, fields));
  }
  // Nine fields were opened in three rows, but under two distinct pairs of version and wrapped
  // key.
  EXPECT_EQ(opener.unwrap_count(), 2u);

  // A failed unwrap is remembered too.
  const RowKey broken{row_.key.clone(), damaged(row_.wrapped)};
  for (int i = 0; i < 3; ++i) {
    FieldList fields = {{"message_body", seal(broken, 7, "B", "r", "message_body")}};
    EXPECT_FALSE(opener.open_fields("r", fields));
  }
  // Three failed openings add a single unwrap to the two above.
  EXPECT_EQ(opener.unwrap_count(), 3u);
  // An unloaded version costs no unwrap.
  EXPECT_EQ(opener.content_key(8, row_.wrapped), nullptr);
  EXPECT_EQ(opener.unwrap_count(), 3u);
  // Asked for directly, the key comes back as a pointer, which is null when there is none.
  ASSERT_NE(opener.content_key(7, row_.wrapped), nullptr);
  EXPECT_TRUE(opener.content_key(7, row_.wrapped)->equals(row_.key.span()));
}

TEST_F(OpenerTest, UnwrappingAheadChangesNothingButWhenKeysAreUnwrapped) {
  // Rows as a page of documents holds them: fields sealed under shared and separate row
  // keys, keys that fail in every way, plain texts, and attachment rows with their own keys.
  MailKey other;  // a version not loaded
  const RowKey second = row_key_for(mail7_);
  const RowKey third = row_key_for(mail7_);
  const RowKey fourth = row_key_for(mail7_);
  const RowKey broken{row_.key.clone(), damaged(row_.wrapped)};
  const RowKey unloaded = row_key_for(other);
  // Sealed in its head but not a sealed field: a character past the head is not base64.
  std::string spoiled = seal(third, 7, std::string(300, 'x'), "m3", "message_body");
  // The long body puts the twentieth character from the end well past the head, so the value still
  // looks sealed at its start.
  spoiled[spoiled.size() - 20] = '*';
  struct Row {
    std::string id;
    FieldList fields;
  };
  // The row m1 comes twice, the second time with a key already seen, which must not cost another
  // unwrap. The key in m4 fails to unwrap, and the one in m5 belongs to version 8, which is not
  // loaded.
  const std::vector<Row> sealed_rows = {
      {"m1",
       {{"message_subject", seal(row_, 7, "One", "m1", "message_subject")},
        {"message_body", seal(row_, 7, "Body one", "m1", "message_body")}}},
      {"m2",
       {{"message_subject", seal(second, 7, "Two", "m2", "message_subject")},
        {"message_text", "plain text"},
        {"message_quote", std::nullopt}}},
      {"m3", {{"message_body", spoiled}}},
      {"m4", {{"message_subject", seal(broken, 7, "Four", "m4", "message_subject")}}},
      {"m5", {{"message_subject", seal(unloaded, 8, "Five", "m5", "message_subject")}}},
      {"m1", {{"message_text", seal(row_, 7, "Text one", "m1", "message_text")}}},
  };
  struct KeyRow {
    std::optional<SqlValue> ack;
    std::optional<SqlValue> version;
  };
  // The first row is the one place where fourth is used. The second unwraps row_, yet its field
  // was encrypted under fourth and so does not open. The third fails at the unwrap, and the others
  // never reach one: an unreadable version, two plain rows and an unloaded version.
  const std::vector<KeyRow> key_rows = {
      {SqlValue(fourth.wrapped), SqlValue(7)},
      {SqlValue(row_.wrapped), SqlValue("7")},
      {SqlValue("not base64!"), SqlValue(7)},
      {SqlValue(row_.wrapped), SqlValue("seven")},
      {SqlValue(""), SqlValue(7)},
      {std::nullopt, SqlValue(7)},
      {SqlValue(unloaded.wrapped), SqlValue(8)},
  };
  const std::string name = field(fourth, "report.pdf", "a1", "attachment_filename");

  struct Opened {
    std::vector<FieldList> fields;
    std::vector<bool> ok;
    // Compares texts and results together, so a single EXPECT_EQ covers all rows.
    bool operator==(const Opened&) const = default;
  };
  auto open_all = [&](Opener& opener) {
    Opened out;
    for (const auto& row : sealed_rows) {
      // Opening changes the list in place, so each pass works on a copy and both openers see the
      // same sealed rows.
      FieldList f = row.fields;
      out.ok.push_back(opener.open_fields(row.id, f));
      out.fields.push_back(std::move(f));
    }
    for (const auto& k : key_rows) {
      FieldList f = {{"attachment_filename", name}};
      out.ok.push_back(opener.open_with_row_key(k.ack, k.version, "a1", f));
      out.fields.push_back(std::move(f));
    }
    return out;
  };

  Opener plain(keys_);
  // The reference result, from an opener that unwraps each key when a field first needs it.
  const Opened expected = open_all(plain);

  Opener ahead(keys_);
  KeyWants wants;
  for (const auto& row : sealed_rows) {
    for (const auto& [column, value] : row.fields) {
      // Plain texts are handed over as well as sealed ones and must add no key to unwrap; absent
      // values are skipped.
      if (value) wants.sealed_value(*value);
    }
  }
  for (const auto& k : key_rows) wants.row_key(k.ack, k.version);
  // The jobs side by side, each on a thread of its own.
  ahead.unwrap_ahead(wants, [](std::size_t n, const std::function<void(std::size_t)>& job) {
    // The runner has to call the job once for each index below n. Here the calls overlap, so the
    // jobs must not depend on one another's order. Joining makes sure they have all ended before
    // the runner returns, and a std::thread destroyed without a join would end the program.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(job, i);
    for (auto& t : threads) t.join();
  });
  // row_, second, fourth and broken, each once; not the key of the spoiled text, which is
  // never opened. An ack that is not base64 is left to the opening, which counts it.
  EXPECT_EQ(ahead.unwrap_count(), 4u);
  EXPECT_EQ(open_all(ahead), expected);
  // The four keys above plus the ack that is not base64. The other opener arrives at the same
  // five: four ahead and one while opening.
  EXPECT_EQ(plain.unwrap_count(), 5u);
  EXPECT_EQ(ahead.unwrap_count(), 5u);

  // Asked again, nothing is unwrapped twice.
  ahead.unwrap_ahead(wants, [](std::size_t n, const std::function<void(std::size_t)>& job) {
    // This time the jobs run one after another on the calling thread; how they are run is up to
    // the function passed in.
    for (std::size_t i = 0; i < n; ++i) job(i);
  });
  EXPECT_EQ(ahead.unwrap_count(), 5u);
}

TEST(OpenerText, ColumnValuesAsText) {
  // Real numbers come out in plain decimal with no more digits than needed: 2.0 as "2", 0.1 as
  // "0.1", 1e-7 without an exponent, and -0.0 with its sign. An empty text stays an empty text,
  // whereas NULL, a blob and an absent value give no text at all.
  const std::vector<std::pair<std::optional<SqlValue>, std::optional<std::string>>> cases = {
      {SqlValue(-12), "-12"},
      {SqlValue(0), "0"},
      {SqlValue(2.5), "2.5"},
      {SqlValue(2.0), "2"},
      {SqlValue(-0.0), "-0"},
      {SqlValue(0.1), "0.1"},
      {SqlValue(1e-7), "0.0000001"},
      {SqlValue(1e21), "1000000000000000000000"},
      {SqlValue(123456789.125), "123456789.125"},
      {SqlValue("text"), "text"},
      {SqlValue(""), ""},
      {SqlValue::null(), std::nullopt},
      {SqlValue(vemo_sync_core::Blob{1, 2}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(text(value), expected) << (value ? value->debug_string() : "none");
  }
  // The largest finite value still comes out whole, without an exponent.
  const auto big = text(SqlValue(std::numeric_limits<double>::max()));
  ASSERT_TRUE(big);
  // The largest double is about 1.8 times 10 to the 308th, which has 309 digits before the decimal
  // point.
  EXPECT_EQ(big->size(), 309u);
  // Nothing but digits, so no sign, decimal point or exponent letter.
  EXPECT_EQ(big->find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace vemo
