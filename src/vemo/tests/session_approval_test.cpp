// Agent session approval: what it answers opens on the server's side (python3-cryptography
// with the server's private key), and its refusals.
#include "src/vemo/session_approval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/tests/python_oracle.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
using vemo_client::SecretBytes;

// The server opens the data key (static exchange with the device's public key) and every
// wrapped mail key (one-time box), with the shared oracle helper's XChaCha20 (HChaCha20
// over the IETF cipher, which is what this python3-cryptography offers).
constexpr std::string_view kServer = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from xchacha_oracle import derive as derive_for, open_blob as xopen

LABEL = b"vemo-ecdh-x25519-xchacha20poly1305"
def derive(priv, pub): return derive_for(priv, pub, LABEL)

doc = json.load(open(sys.argv[1]))
server = X25519PrivateKey.from_private_bytes(bytes.fromhex(doc["server_private"]))
a = doc["approval"]
dek_text = xopen(derive(server, bytes.fromhex(doc["device_public"])),
                 base64.b64decode(a["encrypted_dek"], validate=True))
out = {"dek": base64.b64decode(dek_text, validate=True).hex(), "mail_keys": []}
for k in a["mail_keys"]:
    b = base64.b64decode(k["wrapped"], validate=True)
    assert len(b) == 105 and b[0] == 1
    out["mail_keys"].append({"version": k["version"], "key": xopen(derive(server, b[1:33]), b[33:]).hex()})
print(json.dumps(out))
)PY";

// Two lowercase digits per byte, high half first, as Python's bytes.hex() writes them, so keys can
// be compared with the script's output as strings. The byte 0xa7 gives 10 and 7, hence "a7".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Holds the key pairs of both sides, so a test can seal as the device and hand the server's
// private key to the script.
struct Fixture {
  cc::DeviceKeyPair device = cc::generate_device_keypair();
  cc::DeviceKeyPair server = cc::generate_device_keypair();
  SecretBytes dek = SecretBytes::random(32);
  agents::MailKeyMap keys;
  Fixture() {
    // Inserted as 3, 1, 2, so the ascending versions expected in the answer can't come from
    // insertion order.
    for (std::uint32_t v : {3u, 1u, 2u}) keys.emplace(v, SecretBytes::random(32));
  }
  std::optional<agents::ApprovalServer> joined() const {
    return agents::ApprovalServer{true, cc::b64_encode(server.public_key)};
  }
  // The returned function captures this fixture by pointer and must not outlive it. Each call
  // seals the data key anew from the device's private key and the server's public key; the script
  // derives the same key from the opposite halves.
  std::function<AppResult<std::string>()> encrypt_dek() const {
    return [this]() -> AppResult<std::string> {
      auto sealed = cc::ecdh::encrypt_dek_for_server(dek.span(), cc::b64_encode(server.public_key),
                                                     device.private_key.span());
      if (!sealed) return app_fail(AppError::from_client(sealed.error()));
      return *sealed;
    };
  }
};

TEST(SessionApprovalTest, ServerOpensTheDataKeyAndEveryMailKey) {
  const Fixture f;
  auto approval = agents::session_approval(f.joined(), f.keys, f.encrypt_dek());
  ASSERT_TRUE(approval) << approval.error().to_string();
  const auto& mail_keys = (*approval)["mail_keys"];
  ASSERT_EQ(mail_keys.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The answer lists the keys by ascending version: element 0 is version 1, element 2 is version
    // 3.
    EXPECT_EQ(mail_keys[i]["version"], i + 1);
    // A wrapped key is 105 bytes: a version byte, a 32-byte one-time public key, a 24-byte nonce,
    // the 32-byte key and a 16-byte tag. In base64 that is 105 / 3 * 4 = 140 characters, without
    // padding.
    EXPECT_EQ(mail_keys[i]["wrapped"].get<std::string>().size(), 140u);
  }
  // The script gets the server's private key and the device's public key but not the device's
  // private key, so it opens the approval with what the server side would hold.
  auto opened = test_oracle::run(kServer, {{"server_private", hex(f.server.private_key.span())},
                                           {"device_public", hex(f.device.public_key)},
                                           {"approval", *approval}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["dek"], hex(f.dek.span()));
  ASSERT_EQ((*opened)["mail_keys"].size(), 3u);
  for (const auto& k : (*opened)["mail_keys"]) {
    // Looked up by the version the script returns, so a key wrapped under another key's version
    // fails the comparison.
    EXPECT_EQ(k["key"], hex(f.keys.at(k["version"].get<std::uint32_t>()).span()));
  }

  // A second call seals afresh.
  auto again = agents::session_approval(f.joined(), f.keys, f.encrypt_dek());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["encrypted_dek"], (*approval)["encrypted_dek"]);
  for (std::size_t i = 0; i < 3; ++i) {
    // Comparing by index pairs the same versions, since both answers are in version order; equal
    // text would mean a one-time box had been reused.
    EXPECT_NE((*again)["mail_keys"][i]["wrapped"], mail_keys[i]["wrapped"]);
  }
}

TEST(SessionApprovalTest, Refusals) {
  const Fixture f;
  const agents::MailKeyMap none;
  // Its base64 is well formed, so this row gets past decoding and is refused for its length: an
  // X25519 public key has 32 bytes.
  const std::array<std::uint8_t, 24> short_key{};
  struct Row {
    // One refused call and its exact error text. The key map is borrowed, so f and none must
    // outlive the rows.
    std::string name;
    std::optional<agents::ApprovalServer> server;
    const agents::MailKeyMap* keys;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no server", std::nullopt, &f.keys, "not registered: no registered server"},
      {"pending", agents::ApprovalServer{false, cc::b64_encode(f.server.public_key)}, &f.keys,
       "not registered: no registered server"},
      {"no server key", agents::ApprovalServer{true, std::nullopt}, &f.keys,
       "not registered: server public key missing"},
      {"server key not base64", agents::ApprovalServer{true, "not base64"}, &f.keys,
       "not registered: server public key missing"},
      {"server key of 24 bytes", agents::ApprovalServer{true, cc::b64_encode(short_key)}, &f.keys,
       "not registered: server public key missing"},
      {"no mail keys", f.joined(), &none, "invalid input: this device has no mail keys loaded"},
  };
  for (const auto& row : rows) {
    // Counts the calls to the sealing function. It must stay at 0: each of these refusals comes
    // before the data key is sealed.
    int seals = 0;
    auto approval = agents::session_approval(row.server, *row.keys, [&] {
      ++seals;
      return f.encrypt_dek()();
    });
    ASSERT_FALSE(approval) << row.name;
    EXPECT_EQ(approval.error().to_string(), row.text) << row.name;
    EXPECT_EQ(seals, 0) << row.name;
  }
  // The data key's sealing failing is answered as it comes.
  auto failed = agents::session_approval(f.joined(), f.keys, [] {
    // Server and mail keys are valid here, so the sealing is what fails. Its error must come
    // through without a further prefix or another kind.
    return AppResult<std::string>(
        app_fail(AppError::invalid_input("not found: device private key")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "invalid input: not found: device private key");
}

}  // namespace
}  // namespace vemo
