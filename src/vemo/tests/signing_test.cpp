// Request signing: the header an independent verifier (python3-cryptography, playing the
// server: X25519 with its private key, HKDF with the label, HMAC-SHA256) accepts, the
// refusals, and the cached key of the command body.
#include "src/vemo/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vemo/tests/python_oracle.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
using vemo_client::SecretBytes;

// The server's side: rebuilds the canonical request from the header's parts and the four
// fields, and checks the signature. The label is spelled out here on purpose: the server
// holds the same text, so a change on the client side must fail this test.
constexpr std::string_view kVerifier = R"PY(
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"vemo-request-sign-v2"
doc = json.load(open(sys.argv[1]))
server = X25519PrivateKey.from_private_bytes(bytes.fromhex(doc["server_private"]))
device = X25519PublicKey.from_public_bytes(bytes.fromhex(doc["device_public"]))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=LABEL).derive(
    server.exchange(device))
out = []
for case in doc["cases"]:
    header = case["header"]
    scheme, _, rest = header.partition(" ")
    device_id, ts, nonce, sig = rest.split(":")
    canonical = "\n".join(["v2", ts, nonce, case["method"].upper(), case["path"],
                           case["query"], case["body_sha256"]])
    want = base64.urlsafe_b64encode(
        hmac.new(key, canonical.encode("utf-8"), hashlib.sha256).digest()).rstrip(b"=").decode()
    raw_nonce = base64.urlsafe_b64decode(nonce + "==")
    out.append({
        "ok": scheme == "HMAC-SHA256-V2" and hmac.compare_digest(want, sig)
              and len(nonce) == 22 and len(sig) == 43 and len(raw_nonce) == 16
              and not any(c in nonce + sig for c in "=+/") and ts.isdigit()
              and (ts == "0" or not ts.startswith("0")),
        "device_id": device_id, "ts": ts, "nonce": nonce, "sig": sig,
    })
print(json.dumps(out))
)PY";

// Two lower-case digits per byte, high half first: 0x2f gives "2f". The verifier reads the keys
// back from this form with bytes.fromhex, and the body hashes are signed as this text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The hash of zero bytes is still 64 digits of text. It is not the same input as the empty
// body_sha256 that some cases below sign.
std::string empty_body_hash() { return hex(cc::sha256({})); }

// Fresh key pairs for every object. The client derives its key from the device's private and the
// server's public half, the verifier from the two other halves, so a match shows that both sides
// reached the same shared secret.
struct Parties {
  cc::DeviceKeyPair device = cc::generate_device_keypair();
  cc::DeviceKeyPair server = cc::generate_device_keypair();
  std::string server_public_b64() const { return cc::b64_encode(server.public_key); }

  // The private key is cloned, so one Parties object can hand out an identity many times, once for
  // each time the key is read.
  SigningIdentity identity(std::string device_id = "dev-1") const {
    return {std::move(device_id), server_public_b64(), device.private_key.clone()};
  }
  // The tests append to "cases". The verifier answers with one entry per case in the same order,
  // which is why verdicts are matched by index.
  nlohmann::json verifier_input() const {
    return {{"server_private", hex(server.private_key.span())},
            {"device_public", hex(device.public_key)},
            {"cases", nlohmann::json::array()}};
  }
};

// Holds the text of the signed fields, so that the same values go to the signer and to the
// verifier.
struct Case {
  std::string method, path, query, body_sha256;
  signing::Request request() const { return {method, path, query, body_sha256}; }
};

// The method goes in as written, because the verifier upper-cases it itself. The header is a
// separate argument so that a test can pair it with fields it was not made for.
nlohmann::json case_json(const Case& c, const std::string& header) {
  return {{"method", c.method},
          {"path", c.path},
          {"query", c.query},
          {"body_sha256", c.body_sha256},
          {"header", header}};
}

TEST(SigningTest, ServerVerifiesSignedRequests) {
  const Parties parties;
  SigningKeySlot slot;
  // The fields must be signed as they stand. The third path holds raw UTF-8 bytes, which the
  // verifier encodes the same way, and the parameters of the search query are neither sorted nor
  // decoded: "term" stays first and "%C3%A9" stays escaped. Lower-case methods must match the
  // verifier's upper-cased ones.
  const std::vector<Case> cases = {
      {"POST", "/mail/drafts", "", hex(cc::sha256(cc::as_bytes("{\"subject\":\"hi\"}")))},
      {"get", "/mail", "page=1&perPage=20&pinned=false", empty_body_hash()},
      {"put", "/mail/thread/\xc3\xbc\xe2\x82\xac/subject", "", empty_body_hash()},
      {"GET", "/mail/search", "term=caf%C3%A9&perPage=20&page=1", empty_body_hash()},
      // Full upper-casing: the German sharp s becomes "SS".
      {"stra\xc3\x9f"
       "e",
       "/", "", ""},
  };
  auto input = parties.verifier_input();
  for (const auto& c : cases) {
    auto header = sign_request(
        slot, [&] { return AppResult<SigningIdentity>(parties.identity()); }, c.request());
    ASSERT_TRUE(header) << header.error().to_string();
    input["cases"].push_back(case_json(c, *header));
  }
  auto verdicts = test_oracle::run(kVerifier, input);
  ASSERT_TRUE(verdicts);
  // The loop below indexes the verdicts by case, so a short answer has to stop the test here.
  ASSERT_EQ(verdicts->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // "ok" also covers the header's form. 16 nonce bytes are 128 bits, at 6 bits a character 22
    // characters without padding; the 32 signature bytes make 43.
    EXPECT_TRUE((*verdicts)[i]["ok"].get<bool>()) << cases[i].method << " " << cases[i].path;
    EXPECT_EQ((*verdicts)[i]["device_id"], "dev-1");
  }
}

// Works one level below sign_request, with a key derived directly and the time passed in, so that
// the signed time can be compared exactly.
TEST(SigningTest, TwoSignaturesOfOneRequestBothVerifyAndDiffer) {
  const Parties parties;
  auto key = signing::derive_key(parties.device.private_key.span(), parties.server_public_b64());
  ASSERT_TRUE(key) << key.error().to_string();
  const Case c{"GET", "/mail/keys", "", empty_body_hash()};
  const std::int64_t t = 1'767'000'000;
  auto input = parties.verifier_input();
  input["cases"].push_back(
      case_json(c, signing::authorization_header_at(key->span(), "dev-9", c.request(), t)));
  input["cases"].push_back(
      case_json(c, signing::authorization_header_at(key->span(), "dev-9", c.request(), t + 1)));
  // A clock before 1970 signs as 0.
  input["cases"].push_back(
      case_json(c, signing::authorization_header_at(key->span(), "dev-9", c.request(), -5)));
  // The verifier is not lenient: the same header over another path fails.
  Case moved = c;
  // Just the path given to the verifier changes. The header stays that of the first case, so the
  // HMAC is recomputed over other text and must not match.
  moved.path = "/mail/keys/recovery";
  input["cases"].push_back(case_json(moved, input["cases"][0]["header"].get<std::string>()));
  auto v = test_oracle::run(kVerifier, input);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 4u);
  // The first three headers are genuine; the fourth, with the moved path, is checked on its own
  // below.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*v)[i]["ok"].get<bool>()) << (*v)[i].dump();
  EXPECT_FALSE((*v)[3]["ok"].get<bool>());
  EXPECT_EQ((*v)[0]["ts"], std::to_string(t));
  EXPECT_EQ((*v)[1]["ts"], std::to_string(t + 1));
  // The negative time has to become "0" before signing: the verifier's isdigit test would turn
  // down "-5".
  EXPECT_EQ((*v)[2]["ts"], "0");
  // The signatures would differ through the time alone, so the nonces are compared separately.
  EXPECT_NE((*v)[0]["nonce"], (*v)[1]["nonce"]);
  EXPECT_NE((*v)[0]["sig"], (*v)[1]["sig"]);
}

// The signed text is seven lines joined by line breaks, with none at the end: version, time,
// nonce, method, path, query and body hash.
TEST(SigningTest, CanonicalRequestLines) {
  EXPECT_EQ(signing::canonical_request("17", "NONCE", {"post", "/a b", "", "abc"}),
            "v2\n17\nNONCE\nPOST\n/a b\n\nabc");
  // An empty field keeps its line. Seven parts need six line breaks, so three of them follow "n"
  // and a fourth empty part ends the text.
  EXPECT_EQ(signing::canonical_request("0", "n", {"", "", "", ""}), "v2\n0\nn\n\n\n\n");
}

TEST(SigningTest, ControlCharactersAreRefusedBeforeAnythingIsRead) {
  // A line break inside a field would make two requests sign alike: path "/a\n" with query "b" and
  // path "/a" with query "\nb" both give "/a\n\nb". The NUL case passes its length, since the
  // literal would otherwise end at "ab". 0x1f is the last control character before the space, and
  // 0x7f lies above the printable range.
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"GET", "/a\n", "b", ""}, "path"},
      {{"GET", "/a", "\nb", ""}, "query"},
      {{"GE\tT", "/", "", ""}, "method"},
      {{"GET", "/", "", std::string("ab\0cd", 5)}, "body_sha256"},
      {{"GET", "/\x1f", "", ""}, "path"},
      {{"GET", "/", "q=\x7f", ""}, "query"},
      {{"GET", "/", "", "\r"}, "body_sha256"},
  };
  const Parties parties;
  for (const auto& [c, field] : cases) {
    // A new slot per case, so that holds_key speaks for this refusal alone.
    SigningKeySlot slot;
    int reads = 0;
    auto header = sign_request(
        slot,
        [&] {
          ++reads;
          return AppResult<SigningIdentity>(parties.identity());
        },
        c.request());
    ASSERT_FALSE(header) << field;
    EXPECT_EQ(header.error().to_string(), "invalid input: " + field + " holds a control character");
    // Zero reads show that the fields are checked before the identity, and with it the private
    // key, is asked for.
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(slot.holds_key());
  }
  // A cached key changes nothing.
  SigningKeySlot slot;
  // Fills the slot with a valid request first. The refusal below must then come from the field
  // check and not from the key derivation.
  ASSERT_TRUE(sign_request(slot, [&] { return AppResult<SigningIdentity>(parties.identity()); },
                           {"GET", "/", "", ""}));
  EXPECT_FALSE(sign_request(slot, [&] { return AppResult<SigningIdentity>(parties.identity()); },
                            {"GET", "/\n", "", ""}));
}

TEST(SigningTest, DeriveKeyRefusals) {
  const Parties parties;
  std::string url_safe;
  // About one key in four has neither character, so the loop normally ends within a few rounds.
  for (;;) {  // a server key whose standard form holds "+" or "/"
    auto pair = cc::generate_device_keypair();
    url_safe = cc::b64_encode(pair.public_key);
    if (url_safe.find_first_of("+/") != std::string::npos) break;
  }
  // Swaps the two characters in which the alphabets differ. Length and padding stay right, so the
  // alphabet alone causes the refusal.
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  std::string unpadded = parties.server_public_b64();
  // 32 bytes encode to 44 characters ending in one "=". Dropping it leaves 43, which must be
  // refused and not silently completed.
  unpadded.pop_back();
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  // X25519 reads the 32 bytes as a little-endian number, so a 1 in the first byte is the point
  // with coordinate 1.
  one[0] = 1;
  const SecretBytes short_key = SecretBytes::random(31);

  // The private key is a view, so the keys declared above must outlive the list.
  struct Refusal {
    std::span<const std::uint8_t> private_key;
    std::string server_key;
    std::string text;
  };
  // Encoding and length are told apart. The empty text decodes to zero bytes and so fails on
  // length. 24 bytes encode to 32 characters, which would pass if the length of the text were
  // checked in place of the decoded length.
  const std::vector<Refusal> refusals = {
      {short_key.span(), parties.server_public_b64(), "device private key must be 32 bytes"},
      {parties.device.private_key.span(), url_safe, "invalid server public key encoding"},
      {parties.device.private_key.span(), unpadded, "invalid server public key encoding"},
      {parties.device.private_key.span(), "", "server public key must be 32 bytes"},
      {parties.device.private_key.span(), cc::b64_encode(std::vector<std::uint8_t>(24, 7)),
       "server public key must be 32 bytes"},
      // A low-order point makes the shared secret, and so the HMAC key, public.
      {parties.device.private_key.span(), cc::b64_encode(zero), "x25519 low-order public key"},
      {parties.device.private_key.span(), cc::b64_encode(one), "x25519 low-order public key"},
  };
  for (const auto& r : refusals) {
    auto key = signing::derive_key(r.private_key, r.server_key);
    ASSERT_FALSE(key) << r.server_key;
    EXPECT_EQ(key.error().to_string(), "crypto error: " + r.text) << r.server_key;
  }
}

TEST(SigningTest, CachedKeyIsDerivedOncePerUnlock) {
  const Parties parties;
  SigningKeySlot slot;
  int reads = 0;
  // Counts how often the identity is fetched. A request signed from the cached key must not call
  // it.
  auto identity = [&] {
    ++reads;
    return AppResult<SigningIdentity>(parties.identity());
  };
  const std::string body_hash = empty_body_hash();
  const signing::Request request{"GET", "/users/me", "", body_hash};
  ASSERT_TRUE(sign_request(slot, identity, request));
  ASSERT_TRUE(sign_request(slot, identity, request));
  EXPECT_EQ(reads, 1);
  slot.clear();  // lock
  EXPECT_FALSE(slot.holds_key());
  // The emptied slot forces a second fetch, so the count goes from 1 to 2.
  ASSERT_TRUE(sign_request(slot, identity, request));
  EXPECT_EQ(reads, 2);
}

TEST(SigningTest, FailuresLeaveTheSlotEmpty) {
  const Parties parties;
  const signing::Request request{"GET", "/", "", ""};
  // The lambdas below have different types, so std::function lets them share one list.
  struct Failing {
    std::function<AppResult<SigningIdentity>()> identity;
    std::string text;
  };
  // The first two fail while fetching the identity, and their error must come through unchanged.
  // The third delivers an identity whose server key cannot be decoded, so it fails one step later,
  // in the derivation.
  const std::vector<Failing> failing = {
      {[] { return AppResult<SigningIdentity>(app_fail(AppError::locked())); },
       "locked: master key not in memory"},
      {[] {
         return AppResult<SigningIdentity>(
             app_fail(AppError::not_registered("no registered server")));
       },
       "not registered: no registered server"},
      {[&] {
         auto id = parties.identity();
         id.server_public_key_b64 = "not base64";
         return AppResult<SigningIdentity>(std::move(id));
       },
       "crypto error: invalid server public key encoding"},
  };
  for (const auto& f : failing) {
    SigningKeySlot slot;
    auto header = sign_request(slot, f.identity, request);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().to_string(), f.text);
    // A failure at either step must leave nothing cached, or a later request could sign without a
    // fresh fetch.
    EXPECT_FALSE(slot.holds_key());
  }
}

// The identity returned is valid, so the signing would succeed but for the clear in the middle. A
// key taken from an identity read before the lock must not reach the slot after it.
TEST(SigningTest, LockWhileDerivingCachesNothing) {
  const Parties parties;
  SigningKeySlot slot;
  auto header =
      sign_request(slot,
                   [&] {
                     // The callback uses the slot itself, so sign_request has to leave the slot
                     // usable while it calls out.
                     slot.clear();  // the vault is locked while the identity is being read
                     return AppResult<SigningIdentity>(parties.identity());
                   },
                   {"GET", "/", "", ""});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().to_string(), "locked: master key not in memory");
  EXPECT_FALSE(slot.holds_key());
}

}  // namespace
}  // namespace vemo
