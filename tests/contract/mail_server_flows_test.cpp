// The interface's flows with the mail server, end to end over loopback: the driver plays the
// interface's side through the real router, the fake mail server (TLS, test CA) checks every
// credential with its own derivation, and sync runs against the reference hub. Every
// signature the core produced along the way must have been verified by the server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/contract/device.hpp"
#include "tests/contract/fake_mail_server.hpp"
#include "tests/support/reference_hub.hpp"

namespace tarnwick_contract {
namespace {

using nlohmann::json;
using tarnwick_test_support::https_fetch;
using tarnwick_test_support::ReferenceHub;

std::string sha256_hex(const std::vector<std::uint8_t>& in) {
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned i = 0; i < len; ++i)
    out << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
  return out.str();
}

// A hub, a mail server that tells the hub every device token it issues, and devices.
class MailServerFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    ASSERT_TRUE(server_.start());
  }
  std::unique_ptr<Device> device() {
    // The interface's requests go through the shell's HTTP plugin, as in the window.
    return std::make_unique<Device>(hub_.url(), ThroughPlugin{FakeMailServer::ca_pem()});
  }
  // A device with its vault set up and registered as the owner's first device.
  std::unique_ptr<Device> first_device(const std::string& code) {
    auto d = device();
    EXPECT_TRUE(d->driver().call("vemo_setup_password", {{"password", "owner password"}}));
    server_.add_registration_code(code);
    auto registered = d->driver().register_first_device(server_.address(), code);
    EXPECT_TRUE(registered) << registered.error();
    return d;
  }
  void expect_every_signature_verified(int made) {
    const auto tally = server_.tally();
    EXPECT_GT(made, 0);
    EXPECT_EQ(tally.signed_verified, made);
    EXPECT_EQ(tally.signed_refused, 0);
    EXPECT_EQ(tally.bearer_refused, 0);
    for (const auto& why : tally.refusals) ADD_FAILURE() << "refused: " << why;
  }

  ReferenceHub hub_{mail_hub_tables()};
  FakeMailServer server_{
      [this](const std::string& id, const std::string& token) { hub_.add_device(id, token); }};
};

TEST_F(MailServerFlows, RegisterCreateKeysJoinApproveAndMigrate) {
  auto a = device();
  ASSERT_TRUE(a->driver().call("vemo_setup_password", {{"password", "owner password"}}));
  server_.add_registration_code("REG-1");
  // Typed without a scheme and with a trailing slash.
  const std::string typed = "  127.0.0.1:" + std::to_string(server_.port()) + "/ ";
  auto registered = a->driver().register_first_device(typed, " REG-1 ");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(a->driver().address(), server_.address());
  EXPECT_TRUE(a->driver().signing_on());
  // Registration started sync against the hub beside the server.
  ASSERT_TRUE(a->wait_phase("idle")) << "no good cycle";
  ASSERT_FALSE(a->dialled().empty());
  EXPECT_EQ(a->dialled().front(), "wss://127.0.0.1:" + std::to_string(server_.port()) + "/sync");

  ASSERT_TRUE(a->driver().create_owner(" Owner "));
  EXPECT_EQ((*a->driver().call("vemo_status"))["owner_created"], true);

  // A signed GET with no body and no query: the server hashed the empty body itself.
  auto state = a->driver().load_mail_keys();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "setup");
  {
    const auto seen = server_.seen().back();
    EXPECT_EQ(seen.method + " " + seen.target, "GET /mail/keys");
    EXPECT_TRUE(seen.authorization.starts_with("HMAC-SHA256-V2 device-1:")) << seen.authorization;
  }

  auto phrase = a->driver().create_mail_key();
  ASSERT_TRUE(phrase) << phrase.error();
  EXPECT_EQ(std::count(phrase->begin(), phrase->end(), ' '), 23);
  const json keys = server_.mail_keys();
  EXPECT_EQ(keys["current"]["version"], 1);
  ASSERT_EQ(keys["grants"]["device-1"].size(), 1u);
  ASSERT_EQ(keys["grants"]["recovery"].size(), 1u);
  // The grant on the server opens on this device: exactly one key.
  const json grant = keys["grants"]["device-1"][0];
  EXPECT_EQ(
      a->driver().call(
          "mail_load_keys",
          {{"grants", {{{"version", grant["version"]}, {"wrapped_key", grant["wrappedKey"]}}}}}),
      json(1));

  // A second device joins with a code from the first, waits, is approved, finishes.
  auto code = a->driver().request_addition_code();
  ASSERT_TRUE(code) << code.error();
  auto b = device();
  ASSERT_TRUE(b->driver().call("vemo_setup_password", {{"password", "second device"}}));
  auto joined = b->driver().start_join(server_.address(), *code);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(b->driver().poll_approval(), std::string("pending"));
  const std::string b_id = (*b->driver().call("vemo_status"))["server"]["device_id"];
  EXPECT_EQ(server_.device(b_id)["status"], "pending");
  auto approved = a->driver().approve(b_id);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(b->driver().poll_approval(), std::string("approved"));
  EXPECT_TRUE(b->driver().signing_on());
  const json b_status = *b->driver().call("vemo_status");
  EXPECT_EQ(b_status["server"]["registration_status"], "joined");
  EXPECT_EQ(b_status["owner_created"], true);
  ASSERT_TRUE(b->wait_phase("idle")) << "the joined device did not sync";
  // The grant the first device posted opens on the second.
  EXPECT_EQ(b->driver().load_mail_keys(), std::string("ready"));

  // One migration round on the first device.
  std::vector<std::uint8_t> original(70'000);
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<std::uint8_t>(i * 7 + 3);
  server_.add_migration_item("att-1", "report.pdf", original);
  auto migrated = a->driver().migrate_attachments();
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(migrated->switched, std::vector<std::string>{"att-1"});
  EXPECT_TRUE(migrated->refused.empty());
  ASSERT_EQ(migrated->verdicts.size(), 1u);
  EXPECT_EQ(migrated->verdicts[0].dump(), R"({"ok":true,"reason":null})");
  const auto item = server_.migration_item("att-1");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->switched);
  EXPECT_EQ(item->fields["id"], "att-1");
  EXPECT_EQ(item->fields["sha256"], sha256_hex(original));
  EXPECT_NE(item->uploaded, original);
  EXPECT_GT(item->uploaded.size(), original.size());

  // Requests under "/vemo/" carry a bearer or nothing, never a signature; all others are signed.
  for (const auto& seen : server_.seen()) {
    const bool hmac = seen.authorization.starts_with("HMAC-SHA256-V2 ");
    if (seen.target.starts_with("/vemo/register/init") ||
        seen.target.starts_with("/vemo/register/device")) {
      EXPECT_EQ(seen.authorization, "") << seen.target;
    } else if (seen.target.starts_with("/vemo/")) {
      EXPECT_TRUE(seen.authorization.starts_with("Bearer ")) << seen.target;
    } else {
      EXPECT_TRUE(hmac) << seen.method << " " << seen.target;
    }
  }
  expect_every_signature_verified(a->driver().signatures_made() + b->driver().signatures_made());
}

// A 401 or 403 to the mail-key read fails the load but leaves the stored grants in place:
// the device still opens its mail from the stored copy.
TEST_F(MailServerFlows, RefusedKeyReadKeepsTheStoredGrants) {
  auto a = first_device("REG-2");
  ASSERT_TRUE(a->driver().create_mail_key());
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    server_.refuse_next_signed(status);
    auto state = a->driver().load_mail_keys();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "Forbidden");
    EXPECT_EQ(a->driver().call("mail_load_stored_keys"), json(1));
  }
  expect_every_signature_verified(a->driver().signatures_made());
}

// With the server out of reach the keys come from the stored copy; without one the
// network failure is what the user sees.
TEST_F(MailServerFlows, UnreachableServerLoadsTheStoredCopy) {
  auto a = first_device("REG-5");
  ASSERT_TRUE(a->driver().create_mail_key());
  const int made = a->driver().signatures_made();
  expect_every_signature_verified(made);
  server_.stop();
  EXPECT_EQ(a->driver().load_mail_keys(), std::string("ready"));
  ASSERT_TRUE(a->driver().call("mail_forget_stored_keys"));
  auto failed = a->driver().load_mail_keys();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Network error: ")) << failed.error();
}

// A check that fails is not "pushed": with the vault locked the draft is not sent.
TEST_F(MailServerFlows, FailingPushedCheckIsNotTakenForPushed) {
  auto a = first_device("REG-3");
  ASSERT_TRUE(a->driver().call("vemo_lock"));
  auto check = a->driver().call("mail_local_draft_pushed", {{"id", "m1"}});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "locked: master key not in memory");
  auto waited = a->driver().wait_until_pushed("m1", std::chrono::milliseconds(10),
                                              std::chrono::milliseconds(100));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(),
            "This draft is saved on this device but hasn't reached the server yet. Connect and try "
            "again.");
}

// The server's check is worth something only if it refuses what does not match: a header
// sent twice, a query or body other than the one signed, another path.
TEST_F(MailServerFlows, ServerRefusesSignaturesThatDoNotMatchTheRequest) {
  auto a = first_device("REG-4");
  auto sign = [&](const std::string& method, const std::string& path, const std::string& query,
                  const std::string& body) {
    auto header = a->driver().call("vemo_sign_request",
                                   {{"method", method},
                                    {"path", path},
                                    {"query", query},
                                    {"body_sha256", sha256_hex({body.begin(), body.end()})}});
    EXPECT_TRUE(header) << header.error();
    return header.value_or(json("")).get<std::string>();
  };
  auto fetch = https_fetch(FakeMailServer::ca_pem());
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& authorization) {
    HttpRequest req{method,
                    server_.address() + target,
                    {{"Authorization", authorization}},
                    {body.begin(), body.end()}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = fetch(req);
    EXPECT_TRUE(res) << res.error();
    return res ? res->status : 0u;
  };
  const std::string get_keys = sign("GET", "/mail/keys", "", "");
  EXPECT_EQ(send("GET", "/mail/keys", "", get_keys), 200u);
  EXPECT_EQ(send("GET", "/mail/keys", "", get_keys), 401u);
  EXPECT_EQ(send("GET", "/mail/keys?x=1", "", sign("GET", "/mail/keys", "", "")), 401u);
  EXPECT_EQ(send("POST", "/mail/keys/grants", R"({"grants":[]})",
                 sign("POST", "/mail/keys/grants", "", R"({"grants":[1]})")),
            401u);
  EXPECT_EQ(send("GET", "/mail/keys", "", sign("GET", "/mail/keys/recovery", "", "")), 401u);
  EXPECT_EQ(send("GET", "/mail/keys", "", sign("get", "/mail/keys", "", "")), 200u)
      << "the core upper-cases the method it signs";
  const auto tally = server_.tally();
  EXPECT_EQ(tally.signed_verified, 2);
  EXPECT_EQ(tally.signed_refused, 4);
  ASSERT_EQ(tally.refusals.size(), 4u);
  EXPECT_TRUE(tally.refusals[0].ends_with("nonce replayed")) << tally.refusals[0];
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(tally.refusals[i].ends_with("signature mismatch")) << tally.refusals[i];
  }
}

// Address normalisation and the enrolment refusals the interface shows, as one table: each
// row is the outcome of normalising a typed address, or the text of a real exchange with
// the server.
TEST_F(MailServerFlows, AddressesAndEnrolmentRefusals) {
  auto owner = first_device("REG-USED");
  auto other = device();
  ASSERT_TRUE(other->driver().call("vemo_setup_password", {{"password", "other device"}}));
  const std::string address = server_.address();
  using Outcome = std::expected<std::string, std::string>;
  auto normalise = [](std::string typed) -> std::function<Outcome()> {
    return [typed] { return normalise_server_address(typed); };
  };
  auto done = [](std::expected<void, std::string> r) -> Outcome {
    if (!r) return std::unexpected(r.error());
    return std::string("done");
  };
  const struct {
    const char* what;
    std::function<Outcome()> attempt;
    std::string outcome;  // the address, or the text shown
  } cases[] = {
      {"no scheme", normalise("mail.example.org"), "https://mail.example.org"},
      {"case, blanks, slash", normalise("  https://Mail.Example.org/team/  "),
       "https://mail.example.org/team"},
      {"default port", normalise("https://mail.example.org:443///"), "https://mail.example.org"},
      {"query dropped", normalise("https://mail.example.org:8443/x?y=1"),
       "https://mail.example.org:8443/x"},
      {"http localhost", normalise("http://localhost:3000/"), "http://localhost:3000"},
      {"http IPv4 loopback", normalise("http://127.0.0.1:8080"), "http://127.0.0.1:8080"},
      {"http IPv6 loopback", normalise("http://[::1]:9000/api/"), "http://[::1]:9000/api"},
      {"empty", normalise(""), "Server address is required."},
      {"blank", normalise("   "), "Server address is required."},
      {"http elsewhere", normalise("http://mail.example.org"),
       "Server address must start with https://"},
      {"http other 127/8", normalise("http://127.0.0.2"),
       "Server address must start with https://"},
      {"other scheme", normalise("ftp://mail.example.org"),
       "Server address must start with https://"},
      {"no code", [&] { return done(other->driver().register_first_device(address, "  ")); },
       "Registration code is required."},
      {"unknown code", [&] { return done(other->driver().register_first_device(address, "NOPE")); },
       "That registration code is not valid for this server."},
      {"used code",
       [&] { return done(other->driver().register_first_device(address, "REG-USED")); },
       "That registration code has already been used."},
      {"no server",
       [&] { return done(other->driver().register_first_device("https://127.0.0.1:1", "X")); },
       "Could not reach https://127.0.0.1:1. Check the server address."},
      {"register over http",
       [&] { return done(other->driver().register_first_device("http://example.org", "X")); },
       "Server address must start with https://"},
      {"no join code", [&] { return done(other->driver().start_join(address, "")); },
       "The code from your other device is required."},
      {"unknown join code", [&] { return done(other->driver().start_join(address, "NOPE")); },
       "That code is not valid for this server."},
  };
  for (const auto& c : cases) {
    const Outcome out = c.attempt();
    EXPECT_EQ(out ? *out : out.error(), c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick_contract
