// The attachment commands end to end through the in-process shell host and the real
// application state: sealing, opening, key release and migration over a real store, the
// request refusals, and the sealed file opened by an independent implementation.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/file_command_rows.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/tests/python_oracle.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo::local_mail {
namespace {

using app_lib::Bytes;
using app_lib::Headers;
using app_lib::Reply;
using nlohmann::json;
using testing::insert;
namespace cc = vemo_client::crypto;

// Given without the "error: " that text() puts in front of a failure, so the checks made after
// locking join the two.
constexpr const char* kLocked = "locked: master key not in memory";

std::string b64(std::string_view s) { return cc::b64_encode(cc::as_bytes(s)); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Two lowercase digits per byte, high half first, so 0x64 gives "64". Lowercase matters: the
// result is compared as text with Python's bytes.hex().
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A frame split into its fields and its bytes.
struct Frame {
  json fields;
  Bytes content;
  // Kept beside the parsed form because parsing loses the order and spacing of the members, which
  // some tests check.
  std::string fields_text;
};
// Reads the layout back: a 4-byte big-endian length, that many bytes of JSON, then the content up
// to the end. A prefix of 00 00 01 02 means 258 bytes of JSON, so the content starts at offset
// 262.
Frame split(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  // Each of the first three bytes is widened before its shift; as a plain int, a byte of 0x80 or
  // more moved up by 24 would not fit.
  const std::size_t n = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                        (std::size_t{frame[2]} << 8) | frame[3];
  Frame out;
  out.fields_text.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  out.fields = json::parse(out.fields_text);
  out.content.assign(frame.begin() + 4 + static_cast<std::ptrdiff_t>(n), frame.end());
  return out;
}

// gtest builds a new fixture for each test, so the keys, rows and lock state that one test leaves
// behind don't reach the next.
class AttachmentCommands : public ::testing::Test {
 protected:
  // Setup failures are thrown, since gtest's ASSERT macros return from the function and can't be
  // used in a constructor. The test and the host share one state, so rows inserted or keys
  // installed here are what the commands see.
  AttachmentCommands() {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*made));
    host_.app().manage(state_);
    testing::create_mail_tables(*state_->db);
  }

  // Must run before a command that needs the unlocked state. The versions choose which of the
  // ring's mail keys are opened; sealing then takes the highest of them, 7 by default. An empty
  // list leaves the state unlocked but with no mail key, a case of its own.
  void unlock(std::vector<std::uint32_t> versions = {2, 7}) {
    state_->install_keys(vemo_client::SecretBytes::random(32),
                         vemo_client::SecretBytes::random(32));
    // mail_keys is replaced under its mutex, because the commands run through the host and may
    // read it from elsewhere.
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys = ring_.opened(versions);
  }

  // The time limit turns a command that never replies into a thrown error, which fails the test
  // instead of hanging the run.
  static Reply wait(std::future<Reply> f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("no reply");
    }
    return f.get();
  }
  Reply raw(const std::string& name, Bytes body, Headers headers) {
    return wait(host_.invoke_raw(name, std::move(body), std::move(headers)));
  }
  Reply call(const std::string& name, json args, Headers headers = {}) {
    return wait(host_.invoke(name, std::move(args), std::move(headers)));
  }
  // The reply as text: "error: ..." for a failure, the JSON for a value, "bytes:" and the
  // bytes as text for a binary reply.
  static std::string text(const Reply& r) {
    // The three kinds get distinct forms, so one string comparison checks both kind and content.
    // An empty binary reply becomes "bytes:", which can't be mistaken for a failure or a JSON
    // value.
    switch (r.kind) {
      case Reply::Kind::Failure:
        return "error: " + r.error;
      case Reply::Kind::Json:
        return r.value.dump();
      case Reply::Kind::Bytes:
        break;
    }
    return "bytes:" + std::string(r.body.begin(), r.body.end());
  }

  // Seals through the command and records the attachment's row as sync would bring it.
  Frame seal_and_store(const std::string& plain, const std::string& name) {
    // The command returns a frame and the test adds the row itself. Opening takes the wrapped key
    // and its version from that row, looked up by id, so without the insert it would answer that
    // the attachment isn't on this device.
    Reply r = raw("mail_seal_attachment", bytes_of(plain), {{"x-attachment-name", b64(name)}});
    EXPECT_EQ(r.kind, Reply::Kind::Bytes) << text(r);
    Frame f = split(r.body);
    insert(*state_->db, "attachment",
           {{"attachment_id", f.fields["id"].get<std::string>()},
            {"attachment_filename", f.fields["filename"].get<std::string>()},
            {"attachment_ack", f.fields["ack"].get<std::string>()},
            {"attachment_key_version", f.fields["keyVersion"].get<std::int64_t>()}});
    return f;
  }

  // Declared before host_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the router outlives the host.
  app_lib::Router router_{commands::file_command_rows<AppState>()};
  app_lib::TestHost host_{&router_};
  std::shared_ptr<AppState> state_;
  // The versions this ring can open. 5 and 9 are left out, and tests use them as key versions the
  // device lacks.
  testing::MailKeyring ring_{{0, 2, 3, 7}};
};

// Opens a sealed frame as another client would: its own X25519, HKDF, HChaCha20 and
// ChaCha20-Poly1305, from the frame's fields and the mail private key alone.
constexpr const char* kOpenFrame = R"PY(
import base64, json, struct, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from xchacha_oracle import xopen

inp = json.load(open(sys.argv[1]))
frame = open(inp['frame'], 'rb').read()
n = struct.unpack('>I', frame[:4])[0]
fields = json.loads(frame[4:4 + n]); data = frame[4 + n:]
ack = base64.b64decode(fields['ack'], validate=True)
assert len(ack) == 105 and ack[0] == 1
shared = X25519PrivateKey.from_private_bytes(bytes.fromhex(inp['private'])).exchange(
    X25519PublicKey.from_public_bytes(ack[1:33]))
kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=inp['label'].encode()).derive(shared)
key = xopen(kek, ack[33:57], ack[57:], None)
aid = fields['id'].encode()
f = base64.b64decode(fields['filename'], validate=True); assert f[0] == 1
name = xopen(key, f[1:25], f[25:], aid + b'\0attachment_filename').decode()
assert data[0] == 2
prefix, area, out = data[1:17], data[17:], b''
k = max(1, -(-len(area) // 65552))
for i in range(k):
    last = b'\1' if i == k - 1 else b'\0'
    out += xopen(key, prefix + struct.pack('>Q', i), area[i * 65552:(i + 1) * 65552], aid + b'\0' + last)
print(json.dumps({'name': name, 'content': out.hex(), 'key': base64.b64encode(key).decode()}))
)PY";

TEST_F(AttachmentCommands, SealedFileOpensHereAndElsewhere) {
  unlock({2, 7});
  // 131149 bytes: two full chunks of 65536 and a last one of 77, so the test covers full chunks, a
  // short final one and the counter between them.
  std::string plain(65536 * 2 + 77, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  const Frame f = seal_and_store(plain, "Grüße.pdf");

  // The fields in their declared order, compact, for the newest opened key.
  const std::string id = f.fields["id"];
  EXPECT_EQ(id.size(), 36u);
  // Checked on the raw text, since the parsed object no longer shows which member came first.
  EXPECT_EQ(f.fields_text.substr(0, 7), R"({"id":")");
  // The leading quote and comma show that keyVersion follows a string member, and the bare 7 that
  // it is written as a number. Versions 2 and 7 are open, and the newer one is used.
  EXPECT_NE(f.fields_text.find(R"(","keyVersion":7,"filename":")"), std::string::npos)
      << f.fields_text;
  EXPECT_EQ(f.fields["bytes"], plain.size());
  // Each of the three chunks adds a 16-byte tag: 17 + 131149 + 48 = 131214 bytes.
  EXPECT_EQ(f.content.size(), mail_crypto::kFileHeaderSize + plain.size() + 16 * 3);

  // Opened here with the row's key, and elsewhere from the frame and the mail key alone.
  Reply opened = raw("mail_open_attachment", f.content, {{"x-attachment-id", id}});
  ASSERT_EQ(opened.kind, Reply::Kind::Bytes) << text(opened);
  EXPECT_EQ(std::string(opened.body.begin(), opened.body.end()), plain);

  tarnwick_test_support::TempDir dir("attachment-oracle");
  const auto frame_path = dir.path() / "frame.bin";
  // Sealed a second time because the script wants the whole frame, while f holds it already split.
  // This frame has its own id and file key, so the key release below needs a row of its own for
  // it.
  Reply again =
      raw("mail_seal_attachment", bytes_of(plain), {{"x-attachment-name", b64("Grüße.pdf")}});
  std::ofstream(frame_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(again.body.data()),
             static_cast<std::streamsize>(again.body.size()));
  auto keys = ring_.opened({7});
  // The script unwraps the file key from the 105-byte ack: 1 version byte, a 32-byte ephemeral
  // public key, a 24-byte nonce, and 48 bytes that hold the 32-byte key and its 16-byte tag. The
  // label goes in as the HKDF info, so a different label would give another wrapping key and the
  // unwrap would fail.
  auto theirs = test_oracle::run(kOpenFrame, {{"frame", frame_path.string()},
                                              {"private", hex(keys.at(7).span())},
                                              {"label", vemo_client::labels::kEcdhScheme}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["name"], "Grüße.pdf");
  EXPECT_EQ((*theirs)["content"], hex(cc::as_bytes(plain)));

  // The key release hands out that same file key for a linked id.
  const std::string other = split(again.body).fields["id"];
  insert(*state_->db, "attachment",
         {{"attachment_id", other},
          {"attachment_ack", split(again.body).fields["ack"].get<std::string>()},
          {"attachment_key_version", 7}});
  // The release answers for ids linked to the message asked about; without this row the id would
  // come back under "missing".
  insert(*state_->db, "message_attachment",
         {{"message_attachment_id", "ma1"},
          {"message_attachment_message_id", "m1"},
          {"message_attachment_attachment_id", other}});
  Reply keys_reply = call("mail_attachment_keys", {{"message_id", "m1"}, {"ids", {other}}});
  // The expected key is the one the Python script unwrapped, not one computed by the code under
  // test.
  EXPECT_EQ(text(keys_reply), json({{"keys", {{{"id", other}, {"key", (*theirs)["key"]}}}},
                                    {"missing", json::array()}})
                                  .dump());
}

TEST_F(AttachmentCommands, SealingWithoutAMailKeyAnswersZeroBytes) {
  // Unlocked, but with no mail key opened: the lock check passes and the commands get as far as
  // choosing a key.
  unlock({});
  Reply r = raw("mail_seal_attachment", bytes_of("file"), {{"x-attachment-name", b64("a.txt")}});
  // Having no key is a successful reply with an empty body, not a failure. A caller can tell it
  // from a sealed file because a real frame, even for an empty file, has at least its length
  // prefix and fields.
  ASSERT_EQ(r.kind, Reply::Kind::Bytes);
  EXPECT_TRUE(r.body.empty());
  // Migration has no unsealed fallback: it refuses.
  EXPECT_EQ(text(raw("mail_migration_seal", bytes_of("file"),
                     {{"x-attachment-id", "a1"}, {"x-attachment-name", b64("a.txt")}})),
            "error: crypto error: no mail key on this device");
}

TEST_F(AttachmentCommands, EmptyFileAndEmptyName) {
  unlock({3});
  const Frame f = seal_and_store("", "");
  EXPECT_EQ(f.fields["bytes"], 0);
  EXPECT_EQ(f.fields["keyVersion"], 3);
  // An empty file still has one chunk, made of nothing but its tag: 17 bytes of header + 0 + 16 =
  // 33. That tag lets an empty file be authenticated like any other.
  EXPECT_EQ(f.content.size(), 33u);
  Reply opened = raw("mail_open_attachment", f.content, {{"x-attachment-id", f.fields["id"]}});
  EXPECT_EQ(text(opened), "bytes:");
}

// The request refusals and the opening decision, one row per request.
TEST_F(AttachmentCommands, RefusalsAndTheOpeningDecision) {
  unlock({2, 7});
  const Frame sealed = seal_and_store("secret", "s.txt");
  const std::string sealed_id = sealed.fields["id"];
  insert(*state_->db, "attachment", {{"attachment_id", "clear"}});  // stored in the clear
  // The ack alone decides whether a row counts as sealed: an empty one reads as clear even with a
  // key version beside it.
  insert(*state_->db, "attachment",
         {{"attachment_id", "emptyack"}, {"attachment_ack", ""}, {"attachment_key_version", 7}});
  // The ack here is a real one, so the refusal can come only from the version, which is not a
  // whole number.
  insert(*state_->db, "attachment",
         {{"attachment_id", "fraction"},
          {"attachment_ack", sealed.fields["ack"].get<std::string>()},
          {"attachment_key_version", 7.5}});
  // A version stored as text still reads as a number, so this row gets as far as the key lookup
  // and fails there, as 9 isn't open.
  insert(*state_->db, "attachment",
         {{"attachment_id", "v9"},
          {"attachment_ack", sealed.fields["ack"].get<std::string>()},
          {"attachment_key_version", "9"}});

  // The answer when the request's flag and the row disagree. "1" says the file is sealed and other
  // readable values, such as "0" or "true", say it isn't; with no flag the row decides alone. So
  // "1" on a clear row and "true" on a sealed row both end here.
  const std::string not_synced =
      "error: invalid input: this attachment's change hasn't synced to this device yet";
  // The name rows are near misses of "YWI=", the strict base64 of "ab": one lacks the padding, one
  // has too much, and "YWJ=" decodes to the same two bytes but leaves nonzero bits over in its
  // last character. Bytes C3 28 are valid base64 content but not UTF-8.
  struct Case {
    const char* what;
    const char* command;
    // An empty Bytes differs from none: it is sent as a raw body of zero bytes, which is a valid
    // request and reaches the opening decision.
    std::optional<Bytes> body;  // none: a JSON body
    Headers headers;
    std::string reply;
  } cases[] = {
      {"JSON body",
       "mail_seal_attachment",
       std::nullopt,
       {{"x-attachment-name", b64("a")}},
       "error: expected the file's bytes"},
      {"JSON body",
       "mail_open_attachment",
       std::nullopt,
       {{"x-attachment-id", sealed_id}},
       "error: expected the file's bytes"},
      {"no name", "mail_seal_attachment", bytes_of("x"), {}, "error: missing x-attachment-name"},
      {"name not base64",
       "mail_seal_attachment",
       bytes_of("x"),
       {{"x-attachment-name", "a b"}},
       "error: a name that isn't UTF-8 in base64"},
      {"name unpadded",
       "mail_seal_attachment",
       bytes_of("x"),
       {{"x-attachment-name", "YWI"}},
       "error: a name that isn't UTF-8 in base64"},
      {"name over-padded",
       "mail_seal_attachment",
       bytes_of("x"),
       {{"x-attachment-name", "YWI=="}},
       "error: a name that isn't UTF-8 in base64"},
      {"name trailing bits",
       "mail_seal_attachment",
       bytes_of("x"),
       {{"x-attachment-name", "YWJ="}},
       "error: a name that isn't UTF-8 in base64"},
      {"name not UTF-8",
       "mail_seal_attachment",
       bytes_of("x"),
       {{"x-attachment-name", cc::b64_encode(Bytes{0xC3, 0x28})}},
       "error: a name that isn't UTF-8 in base64"},
      {"id with a byte above 0x7F",
       "mail_open_attachment",
       bytes_of("x"),
       {{"x-attachment-id", "caf\xC3\xA9"}},
       "error: missing x-attachment-id"},
      {"id with a control byte",
       "mail_open_attachment",
       bytes_of("x"),
       {{"x-attachment-id", "a\nb"}},
       "error: missing x-attachment-id"},
      {"no row",
       "mail_open_attachment",
       bytes_of("x"),
       {{"x-attachment-id", "nope"}},
       "error: invalid input: this attachment isn't on this device yet"},
      {"clear, flag 1",
       "mail_open_attachment",
       bytes_of("plain"),
       {{"x-attachment-id", "clear"}, {"x-attachment-encrypted", "1"}},
       not_synced},
      {"clear, no flag",
       "mail_open_attachment",
       bytes_of("plain"),
       {{"x-attachment-id", "clear"}},
       "bytes:plain"},
      {"clear, flag 0, other case",
       "mail_open_attachment",
       bytes_of("plain"),
       {{"X-Attachment-Id", "clear"}, {"X-ATTACHMENT-ENCRYPTED", "0"}},
       "bytes:plain"},
      {"empty ack is clear",
       "mail_open_attachment",
       bytes_of("plain"),
       {{"x-attachment-id", "emptyack"}},
       "bytes:plain"},
      {"clear, empty body",
       "mail_open_attachment",
       Bytes{},
       {{"x-attachment-id", "clear"}},
       "bytes:"},
      {"sealed, flag true",
       "mail_open_attachment",
       sealed.content,
       {{"x-attachment-id", sealed_id}, {"x-attachment-encrypted", "true"}},
       not_synced},
      {"sealed, flag 1",
       "mail_open_attachment",
       sealed.content,
       {{"x-attachment-id", sealed_id}, {"x-attachment-encrypted", "1"}},
       "bytes:secret"},
      {"sealed, flag with a bad byte reads as absent",
       "mail_open_attachment",
       sealed.content,
       {{"x-attachment-id", sealed_id}, {"x-attachment-encrypted", "\x01"}},
       "bytes:secret"},
      {"sealed, empty body",
       "mail_open_attachment",
       Bytes{},
       {{"x-attachment-id", sealed_id}},
       "error: crypto error: unsupported file ciphertext"},
      {"sealed, altered body",
       "mail_open_attachment",
       [&] {
         Bytes b = sealed.content;
         // The last byte belongs to the final chunk's tag (39 bytes of content, the tag in the
         // last 16), so one flipped bit makes authentication fail.
         b.back() ^= 1;
         return b;
       }(),
       {{"x-attachment-id", sealed_id}},
       "error: crypto error: file decryption failed"},
      {"fraction key version",
       "mail_open_attachment",
       sealed.content,
       {{"x-attachment-id", "fraction"}},
       "error: crypto error: an encrypted attachment without a key version"},
      {"key version not opened",
       "mail_open_attachment",
       sealed.content,
       {{"x-attachment-id", "v9"}},
       "error: crypto error: no mail key version 9 on this device"},
      {"JSON body",
       "mail_migration_verify",
       std::nullopt,
       {{"x-attachment-id", "a"}},
       "error: expected the file's bytes"},
      {"no ack",
       "mail_migration_verify",
       bytes_of("x"),
       {{"x-attachment-id", "a"}},
       "error: missing x-attachment-ack"},
      {"no sha",
       "mail_migration_verify",
       bytes_of("x"),
       {{"x-attachment-id", "a"}, {"x-attachment-ack", "k"}, {"x-attachment-key-version", "1"}},
       "error: missing x-attachment-sha256"},
      {"no name",
       "mail_migration_seal",
       bytes_of("x"),
       {{"x-attachment-id", "a"}},
       "error: missing x-attachment-name"},
      {"no id",
       "mail_migration_seal",
       bytes_of("x"),
       {{"x-attachment-name", b64("a")}},
       "error: missing x-attachment-id"},
  };
  // The rows share one state and can do so because none of them changes it: the sealing rows are
  // all refused and opening only reads. The message gives command and label together, as a label
  // such as "JSON body" occurs more than once.
  for (const auto& c : cases) {
    Reply r =
        c.body ? raw(c.command, *c.body, c.headers) : call(c.command, json::object(), c.headers);
    EXPECT_EQ(text(r), c.reply) << c.command << ": " << c.what;
  }

  // The key version header: digits with an optional "+", within 32 bits.
  for (const char* version : {"3", "+3", "03", "-3", " 3", "3.0", "4294967296", "", "+"}) {
    // The ack and digest are junk on purpose. A version that parses gets as far as the key lookup,
    // which reports version 3 as not open before the ack matters; one that doesn't parse is
    // refused at the header.
    Reply r = raw("mail_migration_verify", bytes_of("x"),
                  {{"x-attachment-id", "a"},
                   {"x-attachment-ack", "k"},
                   {"x-attachment-key-version", version},
                   {"x-attachment-sha256", "00"}});
    // All three spellings read as 3, leading zero and plus sign included. 4294967296 is 2^32, the
    // first value too large for 32 bits.
    const bool valid = std::string_view(version) == "3" || std::string_view(version) == "+3" ||
                       std::string_view(version) == "03";
    if (valid) {
      // A copy that can't be opened is a normal JSON answer with ok false and a reason, not a
      // failed command, unlike the malformed header below.
      EXPECT_EQ(
          text(r),
          R"({"ok":false,"reason":"the uploaded copy doesn't open: crypto error: no mail key version 3 on this device"})")
          << version;
    } else {
      EXPECT_EQ(text(r), "error: x-attachment-key-version isn't a version") << version;
    }
  }

  // Header refusals come before the lock check; the lock check before the work.
  state_->lock();
  // Locked and without a name, the request still gets the header refusal, which shows the order of
  // the two checks. These requests stand last because the state stays locked from here on.
  EXPECT_EQ(text(raw("mail_seal_attachment", bytes_of("x"), {})),
            "error: missing x-attachment-name");
  EXPECT_EQ(text(raw("mail_seal_attachment", bytes_of("x"), {{"x-attachment-name", b64("a")}})),
            std::string("error: ") + kLocked);
  // Even an attachment stored in the clear, which needs no key, is refused while locked; so is the
  // key request below with an empty id list.
  EXPECT_EQ(text(raw("mail_open_attachment", bytes_of("x"), {{"x-attachment-id", "clear"}})),
            std::string("error: ") + kLocked);
  EXPECT_EQ(text(call("mail_attachment_keys", {{"message_id", "m"}, {"ids", json::array()}})),
            std::string("error: ") + kLocked);
}

TEST_F(AttachmentCommands, KeyReleaseAndStoredKeyVersions) {
  unlock({0, 2, 3, 7});
  auto& db = *state_->db;
  // The link's own id joins attachment and message, so links for different pairs don't collide.
  auto link = [&](const std::string& id, const std::string& message) {
    insert(db, "message_attachment",
           {{"message_attachment_id", "ma-" + id + message},
            {"message_attachment_message_id", message},
            {"message_attachment_attachment_id", id}});
  };
  // A sealed, b in the clear, c linked to another message only.
  auto [key_a, ack_a] = ring_.row_key(7);
  insert(db, "attachment",
         {{"attachment_id", "a"}, {"attachment_ack", ack_a}, {"attachment_key_version", 7}});
  insert(db, "attachment", {{"attachment_id", "b"}});
  // Uses the same ack and version as a, so the link to another message is the one thing that can
  // keep its key back.
  insert(db, "attachment",
         {{"attachment_id", "c"}, {"attachment_ack", ack_a}, {"attachment_key_version", 7}});
  link("a", "m1");
  link("b", "m1");
  link("c", "m2");
  const std::string a_key = cc::b64_encode(key_a.span());
  // Keys come back in request order, and a repeated id is answered twice. b is stored in the clear
  // and appears in neither list; c has a key but no link to m1, so it counts as missing.
  EXPECT_EQ(
      text(call("mail_attachment_keys", {{"message_id", "m1"}, {"ids", {"a", "b", "c", "a"}}})),
      json({{"keys", {{{"id", "a"}, {"key", a_key}}, {{"id", "a"}, {"key", a_key}}}},
            {"missing", {"c"}}})
          .dump());

  // How a stored key version reads: whole numbers in any storage class, clamped; a fraction
  // or a non-number is refused.
  struct Version {
    vemo_sync_core::SqlValue stored;
    // The version whose key really wraps the ack, which may differ from the stored value. -1 is
    // paired with 0, so its key comes back only if the negative number is clamped to 0. Refused
    // rows use 3, which is open, so the refusal is due to the stored version and not to a lacking
    // key.
    std::uint32_t wrapped_for;
    // The last row stores 17179869184, far above 32 bits. Its reply names 4294967295, which shows
    // clamping to the top of the range; wrapping round would have given 0, a version that is open.
    std::string reply;  // empty: the key comes back
  } versions[] = {
      {"3", 3, ""},
      {3.0, 3, ""},
      {"3e0", 3, ""},
      {-1, 0, ""},
      {3.5, 3, "error: crypto error: an encrypted attachment without a key version"},
      {"three", 3, "error: crypto error: an encrypted attachment without a key version"},
      {vemo_sync_core::SqlValue::null(), 3,
       "error: crypto error: an encrypted attachment without a key version"},
      {std::int64_t{4294967296LL * 4}, 3,
       "error: crypto error: no mail key version 4294967295 on this device"},
  };
  int n = 0;
  for (const auto& v : versions) {
    const std::string id = "v" + std::to_string(n++);
    auto [key, ack] = ring_.row_key(v.wrapped_for);
    insert(db, "attachment",
           {{"attachment_id", id}, {"attachment_ack", ack}, {"attachment_key_version", v.stored}});
    // All rows hang on one message, but each request names only its own id: a bad version fails
    // the whole reply, so a shared request would hide the other results.
    link(id, "m3");
    const std::string got =
        text(call("mail_attachment_keys", {{"message_id", "m3"}, {"ids", {id}}}));
    if (v.reply.empty()) {
      EXPECT_EQ(got, json({{"keys", {{{"id", id}, {"key", cc::b64_encode(key.span())}}}},
                           {"missing", json::array()}})
                         .dump())
          << v.stored.debug_string();
    } else {
      EXPECT_EQ(got, v.reply) << v.stored.debug_string();
    }
  }
}

TEST_F(AttachmentCommands, MigrationSealAndVerify) {
  unlock({2, 7});
  const std::string plain = "the original file";
  // Migration takes the id from the caller instead of making one, so both seals below are for the
  // same attachment.
  const Headers headers{{"x-attachment-id", "att-1"}, {"x-attachment-name", b64("report.pdf")}};
  Reply first = raw("mail_migration_seal", bytes_of(plain), headers);
  Reply second = raw("mail_migration_seal", bytes_of(plain), headers);
  ASSERT_EQ(first.kind, Reply::Kind::Bytes) << text(first);
  const Frame a = split(first.body);
  const Frame b = split(second.body);
  EXPECT_EQ(a.fields_text.substr(0, 40).find(R"({"id":"att-1","ack":")"), 0u) << a.fields_text;
  // 17 is the length of the original text, and the digest is taken over the original bytes, not
  // the sealed ones. That is what lets verify compare an opened copy with the original later.
  EXPECT_TRUE(a.fields_text.ends_with(
      R"(,"bytes":17,"sha256":")" + attachment_migration::sha256_hex(cc::as_bytes(plain)) + "\"}"))
      << a.fields_text;
  EXPECT_EQ(a.fields["keyVersion"], 7);
  // The same file under the same id must still seal differently each time, in wrapped key, name
  // and content; the digest, which depends on the plain bytes alone, stays equal.
  EXPECT_NE(a.fields["ack"], b.fields["ack"]);
  EXPECT_NE(a.fields["filename"], b.fields["filename"]);
  EXPECT_NE(a.content, b.content);
  EXPECT_EQ(a.fields["sha256"], b.fields["sha256"]);

  // The ack always comes from the first seal. The calls below vary the copy, id, version or digest
  // one at a time, so each answer has a single cause.
  auto verify = [&](Bytes copy, std::string id, std::string version, std::string sha) {
    return text(raw("mail_migration_verify", std::move(copy),
                    {{"x-attachment-id", std::move(id)},
                     {"x-attachment-ack", a.fields["ack"].get<std::string>()},
                     {"x-attachment-key-version", std::move(version)},
                     {"x-attachment-sha256", std::move(sha)}}));
  };
  const std::string sha = a.fields["sha256"];
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes tampered = a.content;
  // The content is 50 bytes: header at 0 to 16, ciphertext at 17 to 33, tag at 34 to 49. Offset 40
  // therefore damages the tag.
  tampered[40] ^= 0x20;
  const std::string open_failed =
      R"({"ok":false,"reason":"the uploaded copy doesn't open: crypto error: file decryption failed"})";
  EXPECT_EQ(verify(a.content, "att-1", "7", sha), R"({"ok":true,"reason":null})");
  EXPECT_EQ(verify(tampered, "att-1", "7", sha), open_failed);
  // The id is part of the authenticated data, so an intact copy under another id fails exactly
  // like a damaged one.
  EXPECT_EQ(verify(a.content, "att-2", "7", sha), open_failed);
  // The copy opens here and only the digest differs, in letter case: the comparison is exact and
  // expects lowercase.
  EXPECT_EQ(verify(a.content, "att-1", "7", upper),
            R"({"ok":false,"reason":"the uploaded copy doesn't match the original"})");
  EXPECT_EQ(
      verify(a.content, "att-1", "5", sha),
      R"({"ok":false,"reason":"the uploaded copy doesn't open: crypto error: no mail key version 5 on this device"})");
  // Version 2 is open but the ack was wrapped for 7, so the failure comes while unwrapping the
  // file key, before the content is touched. Hence a different reason from the damaged copy's.
  EXPECT_EQ(
      verify(a.content, "att-1", "2", sha),
      R"({"ok":false,"reason":"the uploaded copy doesn't open: crypto error: xchacha decrypt failed"})");

  // An empty file: the digest of empty input.
  Reply empty = raw("mail_migration_seal", Bytes{}, headers);
  EXPECT_EQ(split(empty.body).fields["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AttachmentFrame, LengthPrefixIsBigEndian) {
  const std::string fields(100, 'x');
  auto frame = commands::fields_then_bytes(fields, cc::as_bytes("tail"));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 4u + 100 + 4);
  // 100 is 0x64; in little-endian order the same length would read 64000000.
  EXPECT_EQ(hex(std::span(*frame).first(4)), "00000064");
  EXPECT_EQ(std::string(frame->end() - 4, frame->end()), "tail");
}

}  // namespace
}  // namespace vemo::local_mail

namespace vemo::local_mail {
namespace {

// Sealing writes the file format itself (straight into the reply); the format's own reader
// must open it at every chunk boundary, and refuse it under another id.
TEST(AttachmentSealing, ContentOpensAtChunkBoundaries) {
  testing::MailKeyring ring{{4}};
  const MailKeys keys = ring.opened({4});
  // Either side of the boundaries: nothing, one byte, exactly one chunk, one byte into a second,
  // and exactly two.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                        std::size_t{131072}}) {
    Bytes plain(n);
    // Mixing in the higher byte keeps neighbouring 256-byte blocks from being equal: offset 0x0001
    // holds 1 and offset 0x0101 holds 0.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    auto sealed = attachments::seal_attachment_as(keys, "att-9", plain, "n.bin");
    ASSERT_TRUE(sealed && *sealed) << n;
    // Rounds up, with a minimum of one: 65536 bytes make one chunk, 65537 make two, and 131072
    // make two with no empty chunk after them.
    const std::size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
    EXPECT_EQ((*sealed)->content.size(), 17 + n + 16 * chunks) << n;
    auto file_key = attachments::unwrap_ack(keys, (*sealed)->fields.ack, 4);
    ASSERT_TRUE(file_key);
    auto opened =
        mail_crypto::decrypt_file(file_key->span(), (*sealed)->content, cc::as_bytes("att-9"));
    ASSERT_TRUE(opened) << n << ": " << opened.error().to_string();
    EXPECT_EQ(*opened, plain) << n;
    // Same key and same content, but the id is bound into each chunk, so a sealed file can't be
    // passed off as another attachment's.
    EXPECT_FALSE(
        mail_crypto::decrypt_file(file_key->span(), (*sealed)->content, cc::as_bytes("att-8")));
  }
}

// Sealed into a buffer made beforehand or onto the end of a growing one (as the reply frame
// is, behind its head), the content is byte for byte libsodium's XChaCha20-Poly1305 of each
// chunk under the file's own prefix, and what stood before it in the buffer is untouched.
TEST(AttachmentSealing, ContentIsLibsodiumChunkByChunkInEitherBuffer) {
  using attachments::ByteView;
  namespace xchacha = vemo_client::crypto::xchacha;
  testing::MailKeyring ring{{4}};
  const MailKeys keys = ring.opened({4});
  const Bytes head = {0xAA, 0xBB, 0xCC};
  for (std::size_t n : {std::size_t{0}, std::size_t{65536}, std::size_t{2 * 65536 + 3}}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // The second term adds 1 every 1024 bytes, so the chunks differ from each other: the first
    // starts with 0 and the second with 64. Swapped or repeated chunks would show up.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    auto plan = attachments::plan_seal(keys, "att-5", n, "n.bin");
    ASSERT_TRUE(plan && *plan);
    // Must be exactly the sealed size. The 0x5A filling makes a byte that sealing failed to write
    // stand out in the comparison.
    Bytes into(attachments::sealed_size(n), 0x5A);
    ASSERT_TRUE(attachments::seal_content_into(**plan, plain, into));
    Bytes onto = head;
    ASSERT_TRUE(attachments::append_sealed_content(**plan, plain, onto));
    ASSERT_EQ(onto.size(), head.size() + attachments::sealed_size(n));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), onto.begin()));
    // Both outputs get the same checks; for the growing buffer the view skips the head. The prefix
    // is read from each output, so nothing depends on the two sharing one.
    for (const ByteView content : {ByteView(into), ByteView(onto).subspan(head.size())}) {
      ASSERT_EQ(content[0], 0x02);
      Bytes nonce(content.begin() + 1, content.begin() + 17);
      // A nonce is 24 bytes: the file's 16-byte prefix followed by an 8-byte chunk counter, filled
      // in for each chunk below.
      nonce.resize(24);
      // The 17 header bytes are copied from the output itself, as the prefix can't be predicted;
      // the comparison at the end therefore tests the chunks.
      Bytes expected(content.begin(), content.begin() + 17);
      const std::size_t chunks = std::max<std::size_t>(1, (n + 65535) / 65536);
      for (std::size_t i = 0; i < chunks; ++i) {
        // The counter is big-endian: for the third chunk, i = 2, bytes 16 to 22 are 0 and byte 23
        // is 2.
        for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
        // The last piece is whatever remains: 3 bytes for 131075. With n = 0 it is an empty view,
        // which is still sealed.
        const ByteView piece =
            ByteView(plain).subspan(i * 65536, std::min<std::size_t>(65536, n - i * 65536));
        Bytes sealed(piece.size() + 16);
        // The associated data carries the id and whether this is the final chunk. Marking the last
        // one means a file cut off at a chunk boundary doesn't pass as complete.
        ASSERT_TRUE(
            xchacha::seal_raw((*plan)->file_key.span(), nonce,
                              mail_crypto::file_chunk_aad(cc::as_bytes("att-5"), i + 1 == chunks),
                              piece, sealed.data()));
        expected.insert(expected.end(), sealed.begin(), sealed.end());
      }
      // The four-iterator form compares lengths too, so missing or extra bytes at the end also
      // fail.
      EXPECT_TRUE(std::equal(content.begin(), content.end(), expected.begin(), expected.end()));
    }
  }
}

}  // namespace
}  // namespace vemo::local_mail
