// Enrolment end to end through the in-process shell host: two data directories, device A
// (the owner's first device) and device B (a joining one), with the server's side played by
// an independent Python implementation (python3-cryptography's X25519, HKDF and
// ChaCha20-Poly1305, with HChaCha20 written out in tests/support), so both ends of every sealed
// exchange are checked against code that is not ours. Also: the status answer in every
// registration state, a wrong password that leaves every file as it was, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/enrolment_commands.hpp"
#include "src/vemo/key_commands.hpp"
#include "src/vemo/keys.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/tests/python_oracle.hpp"
#include "src/vemo/vault_commands.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/fixed_labels.hpp"
#include "vemo-client/src/flows.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;
namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;
using app_lib::Reply;
using nlohmann::json;

// The server's side and an independent opener of what the devices seal.
constexpr const char* kServer = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from xchacha_oracle import derive, open_blob as xopen, seal_blob as xseal
b64d, b64e = base64.b64decode, lambda b: base64.b64encode(b).decode()

req = json.load(open(sys.argv[1]))
label = req['label'].encode()
out = {}
for op in req['ops']:
    kind = op['op']
    if kind == 'keypair':
        k = X25519PrivateKey.generate()
        out[op['name']] = {
            'private': b64e(k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())),
            'public': b64e(k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))}
    elif kind == 'seal':      # static exchange: priv of the sealer, pub of the recipient
        out[op['name']] = b64e(xseal(derive(b64d(op['private']), b64d(op['public']), label), op['text'].encode()))
    elif kind == 'open':      # static exchange: priv of the recipient, pub of the sealer
        out[op['name']] = xopen(derive(b64d(op['private']), b64d(op['public']), label), b64d(op['sealed'])).decode()
    elif kind == 'open_key':  # XChaCha20-Poly1305 blob under a raw key
        out[op['name']] = xopen(b64d(op['key']), b64d(op['sealed'])).decode()
    elif kind == 'unwrap':    # wrapped key v1: 0x01, ephemeral public key, blob
        w = b64d(op['wrapped'])
        assert w[0] == 1 and len(w) == 105
        out[op['name']] = b64e(xopen(derive(b64d(op['private']), w[1:33], label), w[33:]))
print(json.dumps(out))
)PY";

// Runs the Python script once over a list of operations and returns one object with each result
// under the operation's "name". Every operation therefore needs its own name, since a repeated one
// would overwrite the earlier result. A run that yields nothing becomes an empty object.
json server_side(json ops) {
  // The label comes from the client's own constant, so both ends derive their exchange keys with
  // the same label while the derivation code itself stays independent.
  auto out = test_oracle::run(
      kServer, {{"label", std::string(vemo_client::labels::kEcdhScheme)}, {"ops", std::move(ops)}});
  return out ? *out : json::object();
}

std::string b64(const SecretBytes& bytes) { return cc::b64_encode(bytes.span()); }

// One device: its own data directory, shell host and registered state.
struct Device {
  // The host is a member and so exists before this body runs, which lets init() use its data
  // directory. The state is then shared with the host, so a test can read or change in memory what
  // the commands work on. The check is EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  Device() {
    auto opened = init(*host.app().app_data_dir());
    EXPECT_TRUE(opened) << opened.error().to_string();
    state = std::move(*opened);
    host.app().manage(state);
  }

  Reply call(const std::string& name, json payload = json::object()) {
    return host.invoke(name, std::move(payload)).get();
  }
  // The command's value; a failure fails the test with its text.
  json ok(const std::string& name, json payload = json::object()) {
    // The check does not end the test, so the value is returned even after a failure. Commands
    // without a result answer JSON null, which is why callers compare with nullptr.
    Reply r = call(name, std::move(payload));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.error;
    return r.value;
  }
  // The mirror of ok(): a command that succeeds fails the test and prints its answer, which tells
  // the reader what was accepted when a refusal was expected.
  std::string error(const std::string& name, json payload = json::object()) {
    Reply r = call(name, std::move(payload));
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << name << " answered " << r.value.dump();
    return r.error;
  }

  // Needs an unlocked device, because require_dek() has no key to give after a lock. The caller
  // owns the returned bytes, so a test can hold an old DEK and compare it after the state has
  // moved to another one.
  SecretBytes dek() const { return std::move(state->require_dek().value()); }
  // Reads through the store with the current DEK. A store error fails the test and gives nullopt,
  // as does a secret that does not exist, so callers that dereference the result must name one
  // that is present.
  std::optional<SecretBytes> secret(const std::string& server_id, store::SecretName name) {
    auto r = store::get_secret(*state->db, dek().span(), server_id, name);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : std::nullopt;
  }
  // key -> whether it opens under the current DEK, for every secret of the store.
  std::map<std::string, bool> secrets_open() {
    // The encrypted column is read directly instead of through the store, so a row sealed under
    // another DEK shows up as false in the map and does not stop the listing. Keys have the form
    // server id, slash, secret name.
    auto rows = state->db->query_all_values(
        "SELECT server_id || '/' || key, encrypted_value FROM vemo_server_secrets", {});
    std::map<std::string, bool> out;
    for (const auto& row : *rows) {
      // AES-GCM authenticates what it decrypts, so success here shows that the row was sealed
      // under the DEK held now.
      out[*row[0].as_text()] = cc::aes256gcm_decrypt(dek().span(), *row[1].as_blob()).has_value();
    }
    return out;
  }

  app_lib::TestHost host;
  std::shared_ptr<AppState> state;
};

// Builds the whole status answer, so comparing with it also catches a member that is missing or
// unexpected. The server argument is null until a registration has been prepared, and
// device_unlock is null in every state compared here.
json status(bool has_password, bool unlocked, json server, bool owner_created) {
  return {{"has_master_password", has_password},
          {"unlocked", unlocked},
          {"server", std::move(server)},
          {"owner_created", owner_created},
          {"device_unlock", nullptr}};
}

// The device id is passed as JSON because it is null between prepare and the server's answer, and
// a string afterwards.
json server_info(const std::string& id, const std::string& url, json device_id,
                 const std::string& identifier, const std::string& registration) {
  return {{"id", id},
          {"server_url", url},
          {"device_id", std::move(device_id)},
          {"device_identifier", identifier},
          {"registration_status", registration}};
}

// The steps depend on each other: A must be joined before it can approve, B's public key must
// exist before A can seal anything for it, and B can finish only with material from both A and the
// server. The last part checks that B's new DEK survives a lock.
TEST(EnrolmentTest, OwnerRegistersASecondDeviceJoinsAndIsApproved) {
  Device a, b;
  // The server's key pair is made by the Python side. The devices are handed the public half only,
  // while the private half goes back to Python to open and seal messages.
  const json server = server_side({{{"op", "keypair"}, {"name", "server"}}})["server"];
  const std::string server_public = server["public"];
  const std::string url = "https://mail.example.test";

  // Device A: password, prepare, the server's answer, finalize.
  EXPECT_EQ(a.ok("vemo_status"), status(false, false, nullptr, false));
  // Setting the password also leaves the vault unlocked, as the next status shows, so prepare can
  // follow without an unlock.
  EXPECT_EQ(a.ok("vemo_setup_password", {{"password", "owner password A"}}), nullptr);
  EXPECT_EQ(a.ok("vemo_status"), status(true, true, nullptr, false));
  const json init = a.ok("vemo_init_prepare", {{"server_url", "  " + url + "// "}});
  const std::string a_id = init["server_id"], a_public = init["device_public_key"];
  const std::string a_identifier = init["identifier"];
  EXPECT_EQ(a_id.size(), 12u);
  // A 32-byte key takes 44 base64 characters: eleven groups of four, the last one padded.
  EXPECT_EQ(a_public.size(), 44u);
  // 76 characters are 19 base64 groups, or 55 to 57 bytes. A 24-byte nonce and a 16-byte tag take
  // 40 of them, which leaves 15 to 17 bytes for the marker text.
  EXPECT_EQ(init["canary"].get<std::string>().size(), 76u);
  EXPECT_EQ(
      a.ok("vemo_status"),
      status(true, true, server_info(a_id, url, nullptr, a_identifier, "pending_init"), false));
  // The server id from prepare ties the server's answer to the pending row. This moves the
  // registration from pending_init to joined and fills in the device id.
  EXPECT_EQ(a.ok("vemo_init_finalize", {{"server_id", a_id},
                                        {"device_id", "device-a"},
                                        {"device_token", "token-a"},
                                        {"server_public_key", server_public}}),
            nullptr);
  // The owner flag has its own command. Finalizing alone leaves owner_created false, as the test
  // of a repeated prepare shows.
  EXPECT_EQ(a.ok("vemo_set_owner_created"), nullptr);
  EXPECT_EQ(a.ok("vemo_status"),
            status(true, true, server_info(a_id, url, "device-a", a_identifier, "joined"), true));
  const SecretBytes a_master = *a.secret(a_id, store::SecretName::MasterKey);
  const SecretBytes a_device_private = *a.secret(a_id, store::SecretName::DevicePrivateKey);
  // Recomputes the public key from the stored private key, which proves that the key handed out by
  // prepare belongs to the one the device kept.
  EXPECT_EQ(
      b64(SecretBytes::copy_of(cc::ecdh::public_key_from_private(a_device_private.span()).value())),
      a_public);
  // Two mail keys opened on A, to be granted to B.
  {
    // The map is shared state guarded by mail_keys_mu. Version 3 goes in before version 1 so that
    // the order of the grants can be checked below, and the block releases the mutex before
    // another command runs.
    std::lock_guard lock(a.state->mail_keys_mu);
    a.state->mail_keys[3] = SecretBytes::random(32);
    a.state->mail_keys[1] = SecretBytes::random(32);
  }
  // Seals A's DEK for the server. This needs A's finished registration, because the exchange uses
  // A's private key and the server's public key. Python opens it below from the other end, with
  // the server's private key and A's public one.
  auto sealed_dek = vemo_client::flows::encrypt_dek_for_server(*a.state->db, a.dek().span(), a_id);
  ASSERT_TRUE(sealed_dek) << sealed_dek.error().to_string();

  // Device B: its own password, prepare, the server's pending answer.
  EXPECT_EQ(b.ok("vemo_setup_password", {{"password", "joiner password B"}}), nullptr);
  const json join = b.ok("vemo_join_prepare", {{"server_url", url}});
  const std::string b_id = join["server_id"], b_public = join["device_public_key"];
  // The pending token lets B act before it is approved. With it the row becomes pending_join and
  // has a device id, but there is no device token yet.
  EXPECT_EQ(b.ok("vemo_join_store_pending",
                 {{"server_id", b_id}, {"device_id", "device-b"}, {"pending_token", "pending-b"}}),
            nullptr);
  EXPECT_EQ(b.ok("vemo_status"),
            status(true, true,
                   server_info(b_id, url, "device-b", join["identifier"], "pending_join"), false));
  EXPECT_EQ(devices::vemo_pending_bearer(*b.state).value(), "Bearer pending-b");
  // Taken while B still has its first DEK. Joining seals this key again under another DEK but does
  // not change the key, so the copy stays valid for opening the grants afterwards.
  const SecretBytes b_device_private = *b.secret(b_id, store::SecretName::DevicePrivateKey);

  // A approves B; the server seals B's device token.
  const json approval = a.ok("vemo_prepare_approval", {{"device_public_key", b_public}});
  // This one is an ASSERT because the lines below index both grants.
  ASSERT_EQ(approval["mail_grants"].size(), 2u);
  // The grants come in ascending version order, 1 and then 3, although key 3 was added first.
  EXPECT_EQ(approval["mail_grants"][0]["version"], 1);
  EXPECT_EQ(approval["mail_grants"][1]["version"], 3);

  // The independent side opens everything sealed so far and seals the token for B.
  const json opened = server_side({
      {{"op", "open_key"}, {"name", "canary"}, {"key", b64(a.dek())}, {"sealed", init["canary"]}},
      {{"op", "open"},
       {"name", "dek"},
       {"private", server["private"]},
       {"public", a_public},
       {"sealed", *sealed_dek}},
      {{"op", "open"},
       {"name", "master"},
       {"private", b64(b_device_private)},
       {"public", a_public},
       {"sealed", approval["encrypted_master_key"]}},
      {{"op", "open"},
       {"name", "content_dek"},
       {"private", b64(b_device_private)},
       {"public", a_public},
       {"sealed", approval["encrypted_content_dek"]}},
      {{"op", "unwrap"},
       {"name", "grant1"},
       {"private", b64(b_device_private)},
       {"wrapped", approval["mail_grants"][0]["wrapped_key"]}},
      {{"op", "seal"},
       {"name", "token"},
       {"private", server["private"]},
       {"public", b_public},
       {"text", "token-b"}},
  });
  // The canary is sealed directly under A's DEK, not through a key exchange, so this opens only if
  // prepare used the DEK the device holds.
  EXPECT_EQ(opened["canary"], std::string(vemo_client::labels::kRegistrationCanary));
  // The sealed text is the base64 form of the DEK, so it is compared as text. The wrapped mail key
  // further down holds raw bytes instead, and Python encodes them after opening.
  EXPECT_EQ(opened["dek"], b64(a.dek()));
  EXPECT_EQ(opened["master"], b64(a_master));
  // The content DEK sent to B is the same key as the one sealed for the server. Only the recipient
  // of the exchange differs.
  EXPECT_EQ(opened["content_dek"], b64(a.dek()));
  {
    std::lock_guard lock(a.state->mail_keys_mu);
    EXPECT_EQ(opened["grant1"], b64(a.state->mail_keys.at(1)));
  }

  // B finishes with the token the server sealed.
  const SecretBytes b_old_dek = b.dek();
  // Two senders are involved. The device token was sealed by the server and opens with
  // server_public_key, while the master key and the content DEK were sealed by A and open with
  // main_device_public_key. Passing the optional content DEK is what makes B take over A's DEK.
  EXPECT_EQ(
      b.ok("vemo_join_finalize", {{"server_id", b_id},
                                  {"encrypted_device_token", opened["token"]},
                                  {"server_public_key", server_public},
                                  {"encrypted_master_key", approval["encrypted_master_key"]},
                                  {"main_device_public_key", a_public},
                                  {"encrypted_content_dek", approval["encrypted_content_dek"]}}),
      nullptr);
  EXPECT_TRUE(b.dek().equals(a.dek().span()));
  EXPECT_FALSE(b.dek().equals(b_old_dek.span()));
  // The device private key was first stored under B's old DEK, so opening now means finalize
  // sealed it again. The map must match exactly, so a pending token left in the table would fail
  // here as a third entry.
  EXPECT_EQ(b.secrets_open(), (std::map<std::string, bool>{{b_id + "/device_private_key", true},
                                                           {b_id + "/master_key", true}}));
  EXPECT_TRUE(b.secret(b_id, store::SecretName::MasterKey)->equals(a_master.span()));
  // The file for the next wrapped DEK must be gone once the change of key is complete.
  EXPECT_FALSE(fs::exists(b.state->data_dir / keys::kNextWrappedDekFile));
  // The bearer now comes from the token the server sealed, and the pending one is no longer
  // offered.
  EXPECT_EQ(devices::vemo_device_bearer(*b.state).value(), "Bearer token-b");
  EXPECT_EQ(devices::vemo_pending_bearer(*b.state).error().to_string(),
            "not registered: no pending join");
  // The grants open on B with B's own key.
  for (const auto& grant : approval["mail_grants"]) {
    // The wrapped key carries its own ephemeral public key, so B's private key is enough to open
    // it and no sender key is passed.
    auto key =
        mail_crypto::unwrap_key(grant["wrapped_key"].get<std::string>(), b_device_private.span());
    ASSERT_TRUE(key);
    // A's map is the reference for the expected key. at() is used because operator[] would add an
    // empty entry for an unknown version.
    std::lock_guard lock(a.state->mail_keys_mu);
    EXPECT_TRUE(key->equals(a.state->mail_keys.at(grant["version"].get<std::uint32_t>()).span()));
  }

  // B locks and unlocks with B's own password and still holds the owner's DEK.
  EXPECT_EQ(b.ok("vemo_lock"), nullptr);
  // The lock stopped the sync service before it forgot the keys.
  // (The join started sync, so earlier reports of that run may come first.)
  std::optional<nlohmann::json> stopped;
  // Takes events until one reports stopped or none arrives in time. The five seconds apply to each
  // wait, not to the whole loop, and the ASSERT below tells the two endings apart.
  while ((stopped = b.host.events().wait_for("sync-status", std::chrono::seconds(5))) &&
         (*stopped)["phase"] != "stopped") {
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["phase"], "stopped");
  // The service's own status must agree with the event it sent.
  EXPECT_EQ(b.state->sync_service.status().phase, SyncPhase::Stopped);
  EXPECT_EQ(b.error("vemo_prepare_approval", {{"device_public_key", a_public}}),
            "locked: master key not in memory");
  // B now shares A's DEK but not A's password: the key on B's disk is still wrapped under B's own
  // password.
  EXPECT_EQ(b.error("vemo_unlock", {{"password", "owner password A"}}), "Wrong master password");
  EXPECT_EQ(b.ok("vemo_unlock", {{"password", "joiner password B"}}), nullptr);
  // Equality after a fresh unlock shows that the new DEK was written to disk and not just swapped
  // in memory.
  EXPECT_TRUE(b.dek().equals(a.dek().span()));
  EXPECT_EQ(b.ok("vemo_set_owner_created"), nullptr);
  EXPECT_EQ(
      b.ok("vemo_status"),
      status(true, true, server_info(b_id, url, "device-b", join["identifier"], "joined"), true));
  EXPECT_EQ(a.ok("vemo_status")["server"]["registration_status"], "joined");
}

// name -> bytes of every file in the directory.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

// A registration is prepared first so that the directory also holds server data and sealed
// secrets. The snapshot is taken after the lock, which leaves the failed unlock as the only
// command between the two snapshots.
TEST(EnrolmentTest, AWrongPasswordLeavesEveryFileAsItWas) {
  Device d;
  ASSERT_EQ(d.ok("vemo_setup_password", {{"password", "right password"}}), nullptr);
  d.ok("vemo_init_prepare", {{"server_url", "https://mail.example"}});
  d.ok("vemo_lock");
  const auto before = snapshot(d.state->data_dir);
  EXPECT_EQ(d.error("vemo_unlock", {{"password", "wrong password"}}), "Wrong master password");
  EXPECT_EQ(snapshot(d.state->data_dir), before);
  EXPECT_FALSE(d.state->unlocked());
  EXPECT_EQ(d.ok("vemo_status")["unlocked"], false);
  // The right password must still work after the failed attempt.
  EXPECT_EQ(d.ok("vemo_unlock", {{"password", "right password"}}), nullptr);
}

TEST(EnrolmentTest, PrepareReplacesAnUnfinishedRowAndFinalizeNeedsNoKey) {
  Device d;
  ASSERT_EQ(d.ok("vemo_setup_password", {{"password", "right password"}}), nullptr);
  const json first = d.ok("vemo_init_prepare", {{"server_url", "https://mail.example"}});
  // A second prepare for the same address is accepted because the first was never finished. Once a
  // server is joined, the same call is refused, as EveryRefusal shows.
  const json second = d.ok("vemo_init_prepare", {{"server_url", "https://mail.example"}});
  // The canary seals the same text under the same DEK both times, so it can differ only through a
  // fresh nonce.
  for (const char* member : {"server_id", "device_public_key", "canary"}) {
    EXPECT_NE(first[member], second[member]) << member;
  }
  // Only the second server id may own secrets, so replacing the row must also have removed the
  // first private key.
  auto ids =
      d.state->db->query_all_values("SELECT DISTINCT server_id FROM vemo_server_secrets", {});
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(*(*ids)[0][0].as_text(), second["server_id"].get<std::string>());

  // Finishing works while locked; the locked status still shows the joined server.
  d.ok("vemo_lock");
  const std::string server_key = cc::b64_encode(cc::generate_device_keypair().public_key);
  // This needs no DEK, unlike vemo_join_finalize, which is refused while locked because it has
  // sealed secrets to open and store.
  EXPECT_EQ(d.ok("vemo_init_finalize", {{"server_id", second["server_id"]},
                                        {"device_id", "dev"},
                                        {"device_token", "tok"},
                                        {"server_public_key", server_key}}),
            nullptr);
  EXPECT_EQ(d.ok("vemo_status"), status(true, false,
                                        server_info(second["server_id"], "https://mail.example",
                                                    "dev", second["identifier"], "joined"),
                                        false));
}

// One device passes through all the states in turn: no password, password set, pending join,
// joined, and finally locked with a rewritten canary. The groups cannot be reordered, because each
// expected message depends on the state left by the group before.
TEST(EnrolmentTest, EveryRefusal) {
  Device d;
  // 32 bytes long and valid base64, so it passes the format and length checks and is refused by
  // the check of the point itself.
  const std::string low_order = cc::b64_encode(std::vector<std::uint8_t>(32, 0));
  // Valid base64 but one byte short, which reaches the length check.
  const std::string short_key = cc::b64_encode(std::vector<std::uint8_t>(31, 5));
  const std::string peer = cc::b64_encode(cc::generate_device_keypair().public_key);
  const std::string refusal = "invalid input: this device can't unlock without the master password";
  const std::string locked = "locked: master key not in memory";
  // Leaves out the optional encrypted_content_dek. The "x" values are never opened, because each
  // case that uses these arguments is refused earlier.
  const json finalize_args = {{"server_id", "unknown-id"},
                              {"encrypted_device_token", "x"},
                              {"server_public_key", peer},
                              {"encrypted_master_key", "x"},
                              {"main_device_public_key", peer}};
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Runs the cases in order on the same device, so a refused command must not change the state the
  // next case relies on. The command and its arguments are printed with a mismatch.
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(d.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
    }
  };

  // A fresh install, locked.
  run({
      {"vemo_unlock", {{"password", "whatever1"}}, "invalid input: no master password set"},
      {"vemo_unlock",
       {{"password", 123}},
       "invalid args `password` for command `vemo_unlock`: expected a string, found the number "
       "123"},
      {"vemo_setup_password",
       {{"password", "1234567"}},
       "invalid input: master password must be at least 8 characters"},
      {"vemo_init_prepare", {{"server_url", "https://a"}}, locked},
      {"vemo_join_prepare", {{"server_url", "https://a"}}, locked},
      {"vemo_join_store_pending",
       {{"server_id", "x"}, {"device_id", "d"}, {"pending_token", "t"}},
       locked},
      {"vemo_join_finalize", finalize_args, locked},
      {"vemo_prepare_approval", {{"device_public_key", peer}}, locked},
      {"vemo_device_unlock", json::object(), refusal},
      {"vemo_device_unlock_enable", json::object(), locked},
      {"vemo_device_unlock_disable", json::object(), refusal},
  });
  // Eight accented letters are eight characters.
  ASSERT_EQ(d.ok("vemo_setup_password",
                 {{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
            nullptr);
  // The vault is unlocked now, so the commands get past the lock check and report what they find
  // next. For vemo_init_finalize the server key is checked before the server is looked up: with
  // the same unknown id, a bad key is reported as a key error.
  run({
      {"vemo_setup_password",
       {{"password", "another password"}},
       "invalid input: master password already set"},
      {"vemo_device_unlock_enable", json::object(), refusal},
      {"vemo_prepare_approval",
       {{"device_public_key", peer}},
       "not registered: no registered server"},
      {"vemo_init_finalize",
       {{"server_id", "unknown-id"},
        {"device_id", "d"},
        {"device_token", "t"},
        {"server_public_key", peer}},
       "invalid input: unknown server"},
      {"vemo_init_finalize",
       {{"server_id", "unknown-id"},
        {"device_id", "d"},
        {"device_token", "t"},
        {"server_public_key", "abc"}},
       "crypto error: invalid server public key base64"},
      {"vemo_init_finalize",
       {{"server_id", "unknown-id"},
        {"device_id", "d"},
        {"device_token", "t"},
        {"server_public_key", low_order}},
       "crypto error: server public key is a low-order point"},
      {"vemo_join_store_pending",
       {{"server_id", "unknown-id"}, {"device_id", "d"}, {"pending_token", "t"}},
       "invalid input: unknown server"},
      {"vemo_join_finalize", finalize_args, "invalid input: unknown server"},
  });
  // None of the refused commands may have left a secret behind.
  EXPECT_EQ(d.state->db->query_one_values("SELECT COUNT(*) FROM vemo_server_secrets", {})
                .value()
                .value()[0],
            vemo_sync_core::SqlValue(std::int64_t{0}));

  // A pending join whose private key went missing.
  const json join = d.ok("vemo_join_prepare", {{"server_url", "https://a.example"}});
  const std::string id = join["server_id"];
  // Removes the secrets but keeps the server row, so finalize finds the pending join and then
  // fails to find its key.
  ASSERT_TRUE(d.state->db->run("DELETE FROM vemo_server_secrets", {}));
  json no_key = finalize_args;
  no_key["server_id"] = id;
  // With a content DEK, finalize takes a path that looks up the private key itself, hence a
  // different message for the same missing key.
  json no_key_with_dek = no_key;
  no_key_with_dek["encrypted_content_dek"] = "x";
  // The private key is missing in all the finalize cases, yet the last two report a bad public
  // key. Both public keys are therefore checked before the private key is read. A pending join
  // also does not count as a registered server for approval.
  run({
      {"vemo_join_finalize", no_key, "invalid input: not found: device private key"},
      {"vemo_join_finalize", no_key_with_dek, "not registered: device private key missing"},
      {"vemo_join_finalize",
       {{"server_id", id},
        {"encrypted_device_token", "x"},
        {"server_public_key", low_order},
        {"encrypted_master_key", "x"},
        {"main_device_public_key", peer}},
       "crypto error: server public key is a low-order point"},
      {"vemo_join_finalize",
       {{"server_id", id},
        {"encrypted_device_token", "x"},
        {"server_public_key", peer},
        {"encrypted_master_key", "x"},
        {"main_device_public_key", short_key}},
       "crypto error: invalid sender public key length"},
      {"vemo_prepare_approval",
       {{"device_public_key", peer}},
       "not registered: no registered server"},
  });

  // A joined owner device.
  const json init = d.ok("vemo_init_prepare", {{"server_url", "https://mail.example"}});
  // The unfinished join does not block this registration. The next group needs a joined row,
  // because only that brings out the refusals about existing servers and gets approval as far as
  // checking the key it is given.
  d.ok("vemo_init_finalize", {{"server_id", init["server_id"]},
                              {"device_id", "d"},
                              {"device_token", "t"},
                              {"server_public_key", peer}});
  run({
      {"vemo_init_prepare",
       {{"server_url", "https://mail.example///"}},
       "invalid input: server URL already exists"},
      {"vemo_init_prepare",
       {{"server_url", "https://other.example"}},
       "invalid input: server name already exists"},
      {"vemo_join_prepare",
       {{"server_url", " https://mail.example "}},
       "invalid input: server URL already exists"},
      {"vemo_prepare_approval",
       {{"device_public_key", "not base64"}},
       "invalid input: invalid device public key"},
      {"vemo_prepare_approval",
       {{"device_public_key", short_key}},
       "invalid input: device public key must be 32 bytes"},
      {"vemo_prepare_approval",
       {{"device_public_key", low_order}},
       "invalid input: invalid device public key"},
      {"vemo_prepare_approval",
       {{"server_url", peer}},
       "invalid args `device_public_key` for command `vemo_prepare_approval`: command "
       "vemo_prepare_approval missing required key device_public_key"},
  });
  // Without loaded mail keys the approval still succeeds, and its grants are an empty array, not
  // null.
  EXPECT_EQ(d.ok("vemo_prepare_approval", {{"device_public_key", peer}})["mail_grants"],
            json::array());

  // A canary that opens to something else, and one that does not open.
  const SecretBytes dek = d.dek();
  d.ok("vemo_lock");
  const fs::path canary = d.state->data_dir / keys::kCanaryFile;
  // Sealed under the right DEK, so it decrypts and fails only when the text is compared. That
  // gives the validation message, not a decryption error.
  auto wrong_marker = keys::aes256gcm_encrypt(dek.span(), cc::as_bytes("not the right mark"));
  // If this write failed, the old canary would still be there and the unlock below would succeed
  // for an unrelated reason.
  ASSERT_TRUE(keys::write_atomic(canary, *wrong_marker));
  EXPECT_EQ(
      d.error("vemo_unlock", {{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
      "crypto error: DEK validation failed");
  // A canary under a different key fails authentication, so its text is never compared and "x"
  // serves as well as any other.
  const SecretBytes other = SecretBytes::random(32);
  ASSERT_TRUE(
      keys::write_atomic(canary, *keys::aes256gcm_encrypt(other.span(), cc::as_bytes("x"))));
  EXPECT_EQ(
      d.error("vemo_unlock", {{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
      "crypto error: decrypt failed");
  // The password was right both times, so this shows that a DEK which fails the canary check does
  // not leave the vault unlocked.
  EXPECT_FALSE(d.state->unlocked());
}

}  // namespace
}  // namespace vemo
