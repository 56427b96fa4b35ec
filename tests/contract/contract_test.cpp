// The interface's contract with the core: each of the 62 invocations the web interface makes,
// with the argument keys exactly as it sends them (null where it leaves an optional value
// out, the raw body and x-attachment-* headers of the file commands), replayed in a real
// session against the program's router: two devices registering and joining through the fake
// mail server, sync through the reference hub, mail arriving from the hub. Each reply is
// checked for every member the interface reads, with its JSON type, and for the exact texts
// it matches.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "tests/contract/device.hpp"
#include "tests/contract/fake_mail_server.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-client/src/crypto.hpp"

namespace tarnwick_contract {
namespace {

using app_lib::Reply;
using nlohmann::json;
using tarnwick_test_support::https_fetch;
using tarnwick_test_support::ReferenceHub;
using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two lower-case digits, high half first: 0x3A gives "3", then "a". SHA-256
// fills 32 bytes, so the result has 64 characters. Empty input is valid and gives the digest of no
// bytes, which the GET requests below sign as their body hash.
std::string sha256_hex(const Bytes& in) {
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The time is UTC, as the trailing Z says. Milliseconds are written as a fixed .000 because time_t
// counts whole seconds, so two calls within one second give equal texts. The text is 24 characters
// long and fits the 32-byte buffer with its terminator.
std::string now_rfc3339(int minus_seconds = 0) {
  const std::time_t t = std::time(nullptr) - minus_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return out;
}

// What the interface relies on of a JSON value: a pattern of the same form where a leaf is the
// type name ("string", "number", "boolean", "array", "object", "null", "any"; a trailing "?"
// admits null too), an object lists the members read (others are allowed), and an array of
// one pattern applies it to every element.
void expect_shape(const json& value, const json& pattern, const std::string& where) {
  // A string in the pattern is a leaf and ends the recursion here. The test must look at the
  // pattern and not at the value, since a string value can also stand where the pattern wants
  // something else.
  if (pattern.is_string()) {
    std::string type = pattern;
    if (type == "any") return;
    // With "number?" a null value passes at once. For a value of 5 the mark is removed and the
    // plain name "number" is compared below. The mark admits null only: the member itself must
    // still be present, which the object branch checks.
    if (type.ends_with('?')) {
      if (value.is_null()) return;
      type.pop_back();
    }
    // A type name outside this list matches nothing, so a misspelled pattern fails the test
    // instead of passing unnoticed.
    const bool ok =
        (type == "string" && value.is_string()) || (type == "number" && value.is_number()) ||
        (type == "boolean" && value.is_boolean()) || (type == "array" && value.is_array()) ||
        (type == "object" && value.is_object()) || (type == "null" && value.is_null());
    EXPECT_TRUE(ok) << where << ": wanted " << type << ", got " << value.dump();
    return;
  }
  if (pattern.is_object()) {
    // ASSERT leaves only this call. The callers up the recursion go on with the sibling members,
    // and InterfaceContract::run stops the session once the step's check has returned.
    ASSERT_TRUE(value.is_object()) << where << ": wanted an object, got " << value.dump();
    for (const auto& [key, sub] : pattern.items()) {
      EXPECT_TRUE(value.contains(key))
          << where << ": member " << key << " missing in " << value.dump();
      // The lookup is repeated because EXPECT above does not leave the loop: one run reports all
      // the missing members of an object. Indexing a const json with an absent key is undefined,
      // so the recursion may run only when the key is there.
      if (value.contains(key)) expect_shape(value[key], sub, where + "." + key);
    }
    return;
  }
  if (pattern.is_array()) {
    ASSERT_TRUE(value.is_array()) << where << ": wanted an array, got " << value.dump();
    // An empty array passes whatever the element pattern is, so steps that count on a row also
    // check the size. The index goes into the path: a bad sender address in the first thread is
    // reported as reply[0].messages[0].from[0].email.
    for (std::size_t i = 0; i < value.size(); ++i) {
      expect_shape(value[i], pattern[0], where + "[" + std::to_string(i) + "]");
    }
  }
}

// These nested braces build a JSON object, because every inner list is a pair that starts with a
// string. A pattern for a list has to be wrapped in json::array explicitly, as the "from" and "to"
// members of kMessage do.
const json kParty = {{"id", "string?"}, {"email", "string?"}, {"name", "string?"}};
// Members without a question mark must not be null: a message needs an id, a status and a files
// array. The elements of "files" are not described here; the inbox step checks them with a pattern
// of its own.
const json kMessage = {{"id", "string"},
                       {"subject", "string?"},
                       {"body", "string?"},
                       {"text", "string?"},
                       {"quote", "string?"},
                       {"from", json::array({kParty})},
                       {"to", json::array({kParty})},
                       {"cc", json::array({kParty})},
                       {"bcc", json::array({kParty})},
                       {"headers", "any"},
                       {"senderAuth", "any"},
                       {"files", "array"},
                       {"sent", "string?"},
                       {"created", "string?"},
                       {"updated", "string?"},
                       {"status", "string"},
                       {"isHtml", "any"}};
// It nests kMessage, which nests kParty, so every step that uses kThread also checks all messages
// and participants of each thread it gets.
const json kThread = {{"id", "string"},
                      {"subject", "string?"},
                      {"messages", json::array({kMessage})},
                      {"profile_id", "string?"},
                      {"new", "boolean"},
                      {"pinned", "any"},
                      {"done", "any"},
                      {"tags", json::array({"string"})}};
const json kTag = {{"id", "string"}, {"name", "string?"}, {"color", "string"}};
const json kContact = {
    {"id", "string"}, {"email", "string"}, {"name", "string?"}, {"notes", "string?"}};
const json kServer = {{"id", "string"},
                      {"server_url", "string"},
                      {"registration_status", "string"},
                      {"device_id", "string?"},
                      {"device_identifier", "string"}};

// The session: hub, mail server, the owner's first device A and a joining device B, and
// what earlier replies handed on to later invocations.
struct Session {
  // Member order matters. The hub is built before the mail server, whose callback uses it, and is
  // destroyed after it. The devices are declared later still, so they go away while both servers
  // exist.
  ReferenceHub hub{mail_hub_tables()};
  // The callback captures this, so a Session has to stay at one address for its whole life.
  // Through it the id and token of a device reach the hub, which would otherwise not know the
  // device when it comes to sync.
  FakeMailServer server{
      [this](const std::string& id, const std::string& token) { hub.add_device(id, token); }};
  Fetch fetch = https_fetch(FakeMailServer::ca_pem());
  std::unique_ptr<Device> a, b;
  // Steps pass values on under fixed names such as "init", "setup" and "sealed_attachment".
  // Reading a name that no earlier step wrote creates a null entry, so a step moved ahead of its
  // source sends nulls or throws on the type. References into the map stay valid while other names
  // are added.
  std::map<std::string, json> saved;
  // Counts the signed requests sent to the mail server; the end of the test compares it with the
  // server's own tally. Code that sends a header from vemo_sign_request must add one here, as
  // signed_json does.
  int signatures = 0;

  // Any letter other than 'A' selects B. Both devices must exist, which SetUp sees to before the
  // first step.
  Device& on(char device) { return device == 'A' ? *a : *b; }

  HttpResponse http(const std::string& method, const std::string& path, const json& body,
                    const std::string& authorization) {
    // A null body sends neither bytes nor a content type, while json::object() sends the two
    // characters {} as JSON. An empty authorization leaves the header out, as the registration
    // calls need, since their device has no token yet.
    HttpRequest req{method, server.address() + path, {}, {}};
    if (!body.is_null()) {
      req.body = bytes_of(body.dump());
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    auto res = fetch(req);
    // Only a failed transfer throws. An unwanted HTTP status is an ordinary result here and is
    // judged by http_json.
    if (!res) throw std::runtime_error(method + " " + path + ": " + res.error());
    return *res;
  }
  json http_json(const std::string& method, const std::string& path, const json& body,
                 const std::string& authorization, unsigned want) {
    HttpResponse res = http(method, path, body, authorization);
    // A wrong status is recorded but does not stop the call, so the body is still parsed. With
    // exceptions switched off, text that is not JSON gives a discarded value, and the failure
    // message above already holds the raw text.
    EXPECT_EQ(res.status, want) << method << " " << path << ": " << res.text();
    return json::parse(res.text(), nullptr, false);
  }
  // A request signed by device `d` through "vemo_sign_request", as the interface sends it.
  json signed_json(char d, const std::string& method, const std::string& path, const json& body,
                   unsigned want) {
    // The hash has to cover the very bytes that are sent. Both this line and http call dump() on
    // the same value, which gives the same text each time; formatting the body differently in one
    // place would make the signature wrong. A null body hashes as zero bytes.
    const Bytes raw = body.is_null() ? Bytes{} : bytes_of(body.dump());
    Reply header = on(d).invoke(
        "vemo_sign_request",
        json{{"method", method}, {"path", path}, {"query", ""}, {"body_sha256", sha256_hex(raw)}});
    if (header.kind != Reply::Kind::Json) throw std::runtime_error("sign: " + header.error);
    // Counted before sending, so a request the server refuses leaves this number above the
    // verified tally and shows up at the end.
    ++signatures;
    return http_json(method, path, body, header.value.get<std::string>(), want);
  }
  // The reply's JSON value is converted to std::string implicitly. The conversion throws unless
  // the value is a string, so a reply of another type ends the test here instead of sending a
  // malformed header.
  std::string bearer(char d) { return on(d).invoke("vemo_device_bearer", json::object()).value; }
};

// One invocation with the check of its reply. The payload and headers are functions, called just
// before the invocation, so that they can use values saved by earlier steps. Check must be set,
// because run calls it without testing; payload and headers may be empty.
struct Step {
  std::string command;
  char device = 'A';
  std::function<app_lib::Payload(Session&)> payload;  // empty: no arguments
  std::function<void(const Reply&, Session&)> check;
  std::function<app_lib::Headers(Session&)> headers = {};
};

// The reply is a JSON value of this shape.
std::function<void(const Reply&, Session&)> shape(json pattern) {
  // The ASSERT leaves only this lambda. A step that calls shape inside its own check therefore
  // carries on with its next line even after a mismatch, and run notices the fatal failure
  // afterwards.
  return [pattern = std::move(pattern)](const Reply& r, Session&) {
    ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
    expect_shape(r.value, pattern, "reply");
  };
}
std::function<void(const Reply&, Session&)> equals(json want) {
  // Stricter than shape: the whole value must match, so an additional member fails too.
  // equals(nullptr) wants a successful reply holding JSON null, which is different from a Failure.
  return [want = std::move(want)](const Reply& r, Session&) {
    ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
    EXPECT_EQ(json(r.value), want);  // the members, whatever their order
  };
}
std::function<void(const Reply&, Session&)> fails(std::string text) {
  // The text is compared in full, not by a part of it, because the interface matches on these
  // exact texts. A reply that succeeds fails the ASSERT, and its value is printed to show what
  // came instead.
  return [text = std::move(text)](const Reply& r, Session&) {
    ASSERT_EQ(r.kind, Reply::Kind::Failure) << r.value.dump();
    EXPECT_EQ(r.error, text);
  };
}
std::function<app_lib::Payload(Session&)> args(json value) {
  // For arguments known when the list of steps is built. The list is built completely before its
  // first step runs, so anything taken from Session::saved needs a payload function of its own
  // instead.
  return [value = std::move(value)](Session&) -> app_lib::Payload { return value; };
}

// A sealed field under the account's mail key version 1, for rows the hub hands out.
std::string seal_for_account(Session& s, const std::string& row_id, const std::string& column,
                             const std::string& plain) {
  // The account's public key comes from the saved reply of mail_prepare_setup, so this works only
  // after that step has run.
  const auto pub =
      vemo_client::crypto::b64_decode(s.saved["setup"]["public_key"].get<std::string>());
  // Every call makes a new random key, wraps it for the account and seals one value with it. The
  // subject, body and text of one message therefore each carry a different wrapped key. Callers
  // pass the id and column under which the result is stored or handed in.
  auto key = vemo::mail_crypto::random_key();
  auto wrapped = vemo::mail_crypto::wrap_key(key.span(), *pub);
  auto sealed = vemo::sealed_field::seal(key.span(), *wrapped, 1, plain, row_id, column);
  if (!sealed) throw std::runtime_error(sealed.error().to_string());
  return *sealed;
}

class InterfaceContract : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body. The servers start first because the
  // devices are given the hub's URL. REG-1 is the token A's registration posts, so the two texts
  // must stay equal. B is created now but is first used when it joins.
  void SetUp() override {
    ASSERT_TRUE(s_.hub.start());
    ASSERT_TRUE(s_.server.start());
    s_.server.add_registration_code("REG-1");
    s_.a = std::make_unique<Device>(s_.hub.url(), s_.fetch);
    s_.b = std::make_unique<Device>(s_.hub.url(), s_.fetch);
  }

  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.command + " on " + step.device);
      // A step without a payload function sends an empty object, not null. The payload is produced
      // before the headers, and both before the invocation.
      app_lib::Payload payload = step.payload ? step.payload(s_) : app_lib::Payload(json::object());
      app_lib::Headers headers = step.headers ? step.headers(s_) : app_lib::Headers{};
      Reply r = s_.on(step.device).invoke(step.command, std::move(payload), std::move(headers));
      step.check(r, s_);
      // A set, so a repeated command counts once. Only commands run as steps are entered: the
      // calls made directly by signed_json, bearer and the polling loop do not count towards the
      // total checked at the end.
      invoked_.insert(step.command);
      // Later steps build on what this one saved, so a fatal failure ends the list. The return
      // leaves only run, which is why the test repeats the check after each list. Plain EXPECT
      // failures let the session continue.
      if (HasFatalFailure()) return;
    }
  }

  // The hub's rows of the seeded mailbox; they reach A by sync.
  void seed_mailbox() {
    // One time in milliseconds serves as the timestamp of every row put on the hub, while the text
    // in now fills the date columns. Rows are put parents first, so each id that a row refers to
    // is already there.
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::string now = now_rfc3339();
    auto& hub = s_.hub;
    hub.put_row("user", {{"user_id", "u1"}, {"user_created", now}}, ts);
    // The flags are stored as 0 and 1 but must come back as booleans under shorter names.
    // preferences_review_push is 1 here, and the preferences step relies on it still being true
    // after it has changed two other settings.
    hub.put_row("preferences",
                {{"preferences_user_id", "u1"},
                 {"preferences_twofactor", 0},
                 {"preferences_showimages", 0},
                 {"preferences_darkmode", 1},
                 {"preferences_defaultview", ""},
                 {"preferences_updated", now},
                 {"preferences_newmail_push", 1},
                 {"preferences_review_push", 1}},
                ts);
    hub.put_row("profile",
                {{"profile_id", "p1"},
                 {"profile_user_id", "u1"},
                 {"profile_email", "me@home.org"},
                 {"profile_name", "Me"},
                 {"profile_label", "Home"},
                 {"profile_primary", 1},
                 {"profile_access", "full"},
                 {"profile_created", now}},
                ts);
    hub.put_row("contact",
                {{"contact_id", "c1"},
                 {"contact_profile_id", "p1"},
                 {"contact_email", "friend@example.org"},
                 {"contact_name", "Friend"},
                 {"contact_status", "accepted"},
                 {"contact_status_date", now},
                 {"contact_created", now}},
                ts);
    // This contact waits for review. The contact list is later expected to hold one entry, the
    // accepted c1, so this row must be left out of it. mail_local_accept_sender uses the same
    // address afterwards.
    hub.put_row("contact",
                {{"contact_id", "c2"},
                 {"contact_profile_id", "p1"},
                 {"contact_email", "stranger@example.org"},
                 {"contact_name", "Stranger"},
                 {"contact_status", "review"},
                 {"contact_created", now}},
                ts);
    // New, not done and not pinned: the inbox view must show this thread, and the pinned view must
    // be empty until a later step pins it. The subject is sealed, so reading "Lunch" back proves
    // that A can open it.
    hub.put_row("thread",
                {{"thread_id", "t1"},
                 {"thread_subject", seal_for_account(s_, "t1", "thread_subject", "Lunch")},
                 {"thread_new", 1},
                 {"thread_done", 0},
                 {"thread_pinned", 0},
                 {"thread_created", now},
                 {"thread_updated", now},
                 {"thread_profile_id", "p1"}},
                ts);
    hub.put_row(
        "message",
        {{"message_id", "m1"},
         {"message_thread_id", "t1"},
         {"message_message_id", "<m1@example.org>"},
         {"message_subject", seal_for_account(s_, "m1", "message_subject", "Lunch")},
         {"message_body", seal_for_account(s_, "m1", "message_body", "<p>Lunch at noon?</p>")},
         {"message_text", seal_for_account(s_, "m1", "message_text", "Lunch at noon?")},
         {"message_is_html", 1},
         {"message_status", "accepted"},
         {"message_new", 1},
         {"message_sent", now},
         {"message_created", now},
         {"message_updated", now},
         {"message_arrived", now}},
        ts);
    hub.put_row("message_participant",
                {{"message_participant_id", "mp1"},
                 {"message_participant_message_id", "m1"},
                 {"message_participant_entity_id", "c1"},
                 {"message_participant_entity_type", "contact"},
                 {"message_participant_role", "from"}},
                ts);
    hub.put_row("message_participant",
                {{"message_participant_id", "mp2"},
                 {"message_participant_message_id", "m1"},
                 {"message_participant_entity_id", "p1"},
                 {"message_participant_entity_type", "profile"},
                 {"message_participant_role", "to"}},
                ts);
    // A held message in the same thread, with its subject in plain text. The inbox step reads the
    // first message and expects m1's body and an accepted status, so m2 must not take that place.
    hub.put_row("message",
                {{"message_id", "m2"},
                 {"message_thread_id", "t1"},
                 {"message_message_id", "<m2@example.org>"},
                 {"message_subject", "Held"},
                 {"message_status", "review"},
                 {"message_sent", now},
                 {"message_created", now},
                 {"message_updated", now}},
                ts);
    hub.put_row("message_participant",
                {{"message_participant_id", "mp3"},
                 {"message_participant_message_id", "m2"},
                 {"message_participant_entity_id", "c2"},
                 {"message_participant_entity_type", "contact"},
                 {"message_participant_role", "from"}},
                ts);
    // The attachment sealed earlier in the session, on m1.
    const json& sealed = s_.saved["sealed_attachment"];
    // The sealed name, ack and key version must be those mail_seal_attachment returned together,
    // since A later opens the saved sealed bytes under this id. This is why the file is sealed
    // before the mailbox is seeded.
    hub.put_row("attachment",
                {{"attachment_id", sealed["id"]},
                 {"attachment_filename", sealed["filename"]},
                 {"attachment_mimeType", "application/pdf"},
                 {"attachment_bytes", sealed["bytes"]},
                 {"attachment_created", now},
                 {"attachment_ack", sealed["ack"]},
                 {"attachment_key_version", sealed["keyVersion"]}},
                ts);
    // The last row put, and the one that ties the file to m1. The polling loop waits until a
    // message of the thread lists a file, so this row has to have arrived too.
    hub.put_row("message_attachment",
                {{"message_attachment_id", "ma1"},
                 {"message_attachment_message_id", "m1"},
                 {"message_attachment_attachment_id", sealed["id"]}},
                ts);
  }

  Session s_;
  std::set<std::string> invoked_;
};

// One long test, because each part needs the state left by the one before. A registers and sets up
// its mail keys, B joins with A's approval, A seals a file, the seeded mailbox arrives by sync,
// and then the mailbox commands run on A. The lock comes last, since it closes the local reads.
TEST_F(InterfaceContract, EveryInvocationOfTheInterface) {
  const std::string address = s_.server.address();
  const std::string locked = "locked: master key not in memory";
  const std::string no_device_unlock =
      "invalid input: this device can't unlock without the master password";
  // The file is 5011 bytes long, 5000 equal ones and a different 11-byte ending, so a lost or cut
  // end shows when the opened file is compared.
  const Bytes file = bytes_of(std::string(5000, 'x') + "end of file");

  // Vault, registration and mail keys on A; the join of B.
  run({
      {"vemo_status", 'A', nullptr,
       equals({{"has_master_password", false},
               {"unlocked", false},
               {"server", nullptr},
               {"owner_created", false},
               {"device_unlock", nullptr}})},
      {"vemo_setup_password", 'A', args({{"password", "owner password"}}), equals(nullptr)},
      {"vemo_lock", 'A', nullptr, equals(nullptr)},
      {"vemo_device_unlock", 'A', nullptr, fails(no_device_unlock)},
      {"vemo_unlock", 'A', args({{"password", "owner password"}}), equals(nullptr)},
      {"vemo_device_unlock_enable", 'A', nullptr, fails(no_device_unlock)},
      {"vemo_device_unlock_disable", 'A', nullptr, fails(no_device_unlock)},
      {"vemo_init_prepare", 'A', args({{"server_url", address}}),
       [](const Reply& r, Session& s) {
         shape({{"server_id", "string"},
                {"device_public_key", "string"},
                {"identifier", "string"},
                {"canary", "string"}})(r, s);
         // Saved for vemo_init_finalize, which must send the same server_id. The registration is
         // posted inside this check because the finalize step needs the device id and token from
         // its answer.
         s.saved["init"] = r.value;
         // The registration the interface posts with these values.
         s.saved["registered"] = s.http_json("POST", "/vemo/register/init",
                                             {{"token", "REG-1"},
                                              {"public_key", r.value["device_public_key"]},
                                              {"identifier", r.value["identifier"]},
                                              {"canary", r.value["canary"]}},
                                             "", 200);
       }},
      {"vemo_init_finalize", 'A',
       [](Session& s) -> app_lib::Payload {
         const json& reg = s.saved["registered"];
         return json{{"server_id", s.saved["init"]["server_id"]},
                     {"device_id", reg["device_id"]},
                     {"device_token", reg["device_token"]},
                     {"server_public_key", reg["server_public_key"]}};
       },
       equals(nullptr)},
      {"vemo_set_owner_created", 'A', nullptr, equals(nullptr)},
      {"vemo_status", 'A', nullptr,
       [](const Reply& r, Session& s) {
         shape({{"has_master_password", "boolean"},
                {"unlocked", "boolean"},
                {"owner_created", "boolean"},
                {"server", kServer}})(r, s);
         EXPECT_EQ(r.value["server"]["registration_status"], "joined");
         EXPECT_EQ(r.value["server"]["server_url"], s.server.address());
         EXPECT_EQ(r.value["unlocked"], true);
         EXPECT_EQ(r.value["owner_created"], true);
         // device_unlock is null on this platform: the interface reads it as switched off.
         EXPECT_EQ(r.value["device_unlock"], nullptr);
       }},
      {"vemo_sign_request", 'A',
       args({{"method", "GET"},
             {"path", "/mail/keys"},
             {"query", ""},
             {"body_sha256", sha256_hex({})}}),
       [](const Reply& r, Session& s) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         ASSERT_TRUE(r.value.is_string());
         EXPECT_TRUE(r.value.get<std::string>().starts_with("HMAC-SHA256-V2 "));
         // Counted by hand, because this check sends the header itself and does not go through
         // signed_json. The request must match what was signed: GET, the same path and no body.
         ++s.signatures;
         const json keys = s.http_json("GET", "/mail/keys", nullptr, r.value, 200);
         // No mail key has been published yet. That happens two steps later, so moving this step
         // behind mail_prepare_setup would break the expectation.
         EXPECT_EQ(keys["current"], nullptr);
       }},
      {"vemo_device_bearer", 'A', nullptr,
       [](const Reply& r, Session& s) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         EXPECT_EQ(r.value, "Bearer " + s.saved["registered"]["device_token"].get<std::string>());
         s.http_json("GET", "/vemo/devices", nullptr, r.value, 200);
       }},
      {"mail_prepare_setup", 'A', nullptr,
       [](const Reply& r, Session& s) {
         shape({{"recovery_phrase", "string"},
                {"public_key", "string"},
                {"recovery_public_key", "string"},
                {"grants",
                 json::array({{{"recipient_id", "string"}, {"wrapped_key", "string"}}})}})(r, s);
         const std::string phrase = r.value["recovery_phrase"];
         // 23 single spaces separate 24 words. The next line rules out doubled spaces, which would
         // otherwise raise the count without adding a word.
         EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
         EXPECT_EQ(phrase.find("  "), std::string::npos);
         // Has to be an ASSERT, since the second grant is read next. The order is relied on later
         // as well: mail_load_keys takes the first grant for A itself, and mail_recover takes the
         // second for the recovery phrase.
         ASSERT_EQ(r.value["grants"].size(), 2u);
         EXPECT_EQ(r.value["grants"][1]["recipient_id"], "recovery");
         s.saved["setup"] = r.value;
         json grants = json::array();
         for (const auto& g : r.value["grants"]) {
           // The command answers in snake_case while the mail server wants camelCase, so each
           // grant is renamed on the way. The mail_load_keys step makes the opposite change for
           // what the server returns.
           grants.push_back({{"recipientId", g["recipient_id"]}, {"wrappedKey", g["wrapped_key"]}});
         }
         s.signed_json('A', "POST", "/mail/keys",
                       {{"publicKey", r.value["public_key"]},
                        {"recoveryPublicKey", r.value["recovery_public_key"]},
                        {"grants", grants}},
                       201);
       }},
      {"mail_load_keys", 'A',
       [](Session& s) -> app_lib::Payload {
         // The grants come from the server and not from the saved reply, so this step also proves
         // that what was posted to /mail/keys comes back in a form the device can open.
         const json keys = s.signed_json('A', "GET", "/mail/keys", nullptr, 200);
         json grants = json::array();
         for (const auto& g : keys["grants"]) {
           grants.push_back({{"version", g["version"]}, {"wrapped_key", g["wrappedKey"]}});
         }
         return json{{"grants", grants}};
       },
       equals(1)},
      {"mail_forget_stored_keys", 'A', nullptr, equals(nullptr)},
      // 0 is what the interface counts as failure.
      {"mail_load_stored_keys", 'A', nullptr, equals(0)},
      {"mail_load_keys", 'A',
       [](Session& s) -> app_lib::Payload {
         // The step before found nothing stored after mail_forget_stored_keys. Loading the first
         // setup grant again must also store the key, because the next step expects
         // mail_load_stored_keys to answer 1.
         return json{
             {"grants",
              {{{"version", 1}, {"wrapped_key", s.saved["setup"]["grants"][0]["wrapped_key"]}}}}};
       },
       equals(1)},
      {"mail_load_stored_keys", 'A', nullptr, equals(1)},
      {"mail_recover", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{
             {"phrase", s.saved["setup"]["recovery_phrase"]},
             {"recovery_grants",
              {{{"version", 1}, {"wrapped_key", s.saved["setup"]["grants"][1]["wrapped_key"]}}}}};
       },
       shape(json::array({{{"version", "number"}, {"wrapped_key", "string"}}}))},
      {"vemo_session_approval", 'A', nullptr,
       shape({{"encrypted_dek", "string"}, {"mail_keys", "array"}})},

      {"vemo_setup_password", 'B', args({{"password", "second device"}}), equals(nullptr)},
      {"vemo_join_prepare", 'B', args({{"server_url", address}}),
       [](const Reply& r, Session& s) {
         shape(
             {{"device_public_key", "string"}, {"identifier", "string"}, {"server_id", "string"}})(
             r, s);
         s.saved["join"] = r.value;
         // The addition code is requested with A's bearer, as A is already a member. B then
         // registers with that code and no authorization, and gets only a device id and a pending
         // token until A approves.
         const json code = s.http_json("POST", "/vemo/register/request-addition-token",
                                       json::object(), s.bearer('A'), 200);
         s.saved["pending"] = s.http_json("POST", "/vemo/register/device",
                                          {{"addition_token", code["addition_token"]},
                                           {"public_key", r.value["device_public_key"]},
                                           {"identifier", r.value["identifier"]}},
                                          "", 200);
       }},
      {"vemo_join_store_pending", 'B',
       [](Session& s) -> app_lib::Payload {
         return json{{"server_id", s.saved["join"]["server_id"]},
                     {"device_id", s.saved["pending"]["device_id"]},
                     {"pending_token", s.saved["pending"]["pending_token"]}};
       },
       equals(nullptr)},
      {"vemo_pending_bearer", 'B', nullptr,
       [](const Reply& r, Session& s) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         EXPECT_EQ(r.value, "Bearer " + s.saved["pending"]["pending_token"].get<std::string>());
         // Kept for the approval step, which asks for the registration status in B's name after A
         // has approved.
         s.saved["pending_bearer"] = r.value;
         EXPECT_EQ(s.http_json("GET", "/vemo/register/status", nullptr, r.value, 200)["status"],
                   "pending");
       }},
      {"vemo_prepare_approval", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"device_public_key", s.saved["join"]["device_public_key"]}};
       },
       [](const Reply& r, Session& s) {
         shape({{"encrypted_master_key", "string"},
                {"encrypted_content_dek", "string"},
                {"mail_grants",
                 json::array({{{"version", "number"}, {"wrapped_key", "string"}}})}})(r, s);
         // The account has a single mail key version, so B needs exactly one grant.
         EXPECT_EQ(r.value["mail_grants"].size(), 1u);
         const std::string device_id = s.saved["pending"]["device_id"];
         // The approval takes two requests: the master key and content key go here under A's
         // bearer, and the mail grants follow in a signed request. Both are addressed to the
         // device id that B got while pending.
         s.http_json("POST", "/vemo/register/approve",
                     {{"device_id", device_id},
                      {"encrypted_master_key", r.value["encrypted_master_key"]},
                      {"encrypted_content_dek", r.value["encrypted_content_dek"]}},
                     s.bearer('A'), 200);
         json grants = json::array();
         for (const auto& g : r.value["mail_grants"]) {
           grants.push_back({{"recipientId", device_id},
                             {"version", g["version"]},
                             {"wrappedKey", g["wrapped_key"]}});
         }
         s.signed_json('A', "POST", "/mail/keys/grants", {{"grants", grants}}, 200);
         // Must come after the approval: the same status address that answered "pending" before
         // now holds the encrypted token and keys that vemo_join_finalize passes to B.
         s.saved["approved"] =
             s.http_json("GET", "/vemo/register/status", nullptr, s.saved["pending_bearer"], 200);
       }},
      {"vemo_join_finalize", 'B',
       [](Session& s) -> app_lib::Payload {
         const json& ok = s.saved["approved"];
         return json{{"server_id", s.saved["join"]["server_id"]},
                     {"encrypted_device_token", ok["encrypted_device_token"]},
                     {"server_public_key", ok["server_public_key"]},
                     {"encrypted_master_key", ok["encrypted_master_key"]},
                     {"main_device_public_key", ok["main_device_public_key"]},
                     {"encrypted_content_dek", ok["encrypted_content_dek"]}};
       },
       equals(nullptr)},
      {"vemo_set_owner_created", 'B', nullptr, equals(nullptr)},
      {"vemo_status", 'B', nullptr,
       [](const Reply& r, Session& s) {
         shape({{"server", kServer}, {"unlocked", "boolean"}})(r, s);
         EXPECT_EQ(r.value["server"]["registration_status"], "joined");
         EXPECT_EQ(r.value["owner_created"], true);
       }},
      // The new device signs too, and the server takes its signature.
      {"vemo_sign_request", 'B',
       args({{"method", "GET"},
             {"path", "/mail/keys"},
             {"query", ""},
             {"body_sha256", sha256_hex({})}}),
       [](const Reply& r, Session& s) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         ++s.signatures;
         // One grant for B shows that the grant A posted during the approval reached the right
         // device. The signed request is counted by hand in the line before, as for A.
         EXPECT_EQ(s.http_json("GET", "/mail/keys", nullptr, r.value, 200)["grants"].size(), 1u);
       }},
  });
  if (HasFatalFailure()) return;

  // Seal a file now (the mail key is open), so the mailbox the hub hands A can carry it.
  run({{"mail_seal_attachment", 'A', [file](Session&) -> app_lib::Payload { return file; },
        [file](const Reply& r, Session& s) {
          ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.error;
          // The reply is one block of bytes holding JSON fields and the sealed content; read_frame
          // splits them. The ASSERT that follows is needed before the frame is used, as reading
          // can fail.
          auto frame = read_frame(r.body);
          ASSERT_TRUE(frame) << frame.error();
          expect_shape(frame->fields,
                       {{"id", "string"},
                        {"ack", "string"},
                        {"keyVersion", "number"},
                        {"filename", "string"},
                        {"bytes", "number"}},
                       "fields");
          // This is the size of the plain file, 5011, and not that of the sealed content.
          EXPECT_EQ(frame->fields["bytes"], file.size());
          EXPECT_EQ(frame->fields["keyVersion"], 1);
          s.saved["sealed_attachment"] = frame->fields;
          // Stored as JSON binary so that raw bytes fit into the same map as the other values;
          // mail_open_attachment takes them out again with get_binary.
          s.saved["sealed_bytes"] = json::binary(frame->sealed);
        },
        [](Session&) {
          return app_lib::Headers{{"x-attachment-name", "cmVwb3J0LnBkZg=="}};
        }}});
  if (HasFatalFailure()) return;

  // The rows are added only after A has been seen idle, so they reach it as changes in a later
  // cycle. Seeding has to wait for the earlier lists anyway, because it uses the saved key and the
  // sealed file.
  ASSERT_TRUE(s_.a->wait_phase("idle")) << "A never finished a cycle";
  seed_mailbox();
  // The mailbox arrives by sync.
  for (int i = 0; i < 120; ++i) {
    // 120 rounds of 250 ms wait up to 30 seconds. Running out is no failure by itself: the steps
    // below then fail on the missing mail and say what is absent.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Reply t = s_.a->invoke("mail_local_thread", json{{"id", "t1"}});
    // The order of these tests matters: the thread is null until its row has synced, and a null
    // value has no messages to look through.
    if (t.kind == Reply::Kind::Json && !t.value.is_null() &&
        std::any_of(t.value["messages"].begin(), t.value["messages"].end(),
                    [](const json& m) { return !m["files"].empty(); })) {
      break;
    }
  }

  // The one event the interface listens to: {tables: [...]} naming what changed.
  // The data watch looks every 2 seconds, so the event may follow the rows.
  {
    bool saw_mail_tables = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!saw_mail_tables && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // Each round goes through the whole recorded list again, so an event that arrived before
      // this loop began counts too. Every sync-data event is checked for its shape, including
      // those that name other tables.
      for (const auto& ev : s_.a->host().events().events()) {
        if (ev.name != "sync-data") continue;
        expect_shape(ev.payload, {{"tables", json::array({"string"})}}, "sync-data");
        for (const auto& t : ev.payload["tables"])
          saw_mail_tables |= t == "thread" || t == "message";
      }
    }
    EXPECT_TRUE(saw_mail_tables) << "no sync-data named the thread or message table";
  }

  // The search sends every filter, with null or an empty list for those not in use; only the term
  // is set. It is written "lunch" while the subject is "Lunch", so the match must not depend on
  // case.
  const json no_query = {{"or", false},         {"tag", json::array()}, {"from", nullptr},
                         {"to", nullptr},       {"date", nullptr},      {"pinned", nullptr},
                         {"archived", nullptr}, {"files", nullptr},     {"term", "lunch"}};
  run({
      {"mail_local_threads", 'A', args({{"view", "inbox"}, {"page", 1}, {"per_page", 20}}),
       [](const Reply& r, Session& s) {
         shape(json::array({kThread}))(r, s);
         // An ASSERT, because the next line takes the first element of the array.
         ASSERT_EQ(r.value.size(), 1u);
         const json& t = r.value[0];
         EXPECT_EQ(t["subject"], "Lunch");
         EXPECT_EQ(t["messages"][0]["body"], "<p>Lunch at noon?</p>");
         EXPECT_EQ(t["messages"][0]["from"][0]["email"], "friend@example.org");
         EXPECT_EQ(t["messages"][0]["to"][0]["email"], "me@home.org");
         EXPECT_EQ(t["messages"][0]["status"], "accepted");
         // The files array is wrapped in a Reply so that the same shape helper can check a part of
         // the answer. A mismatch is therefore reported with a path starting at "reply", counted
         // from the files and not from the thread.
         shape(json::array({{{"id", "string"},
                             {"filename", "string?"},
                             {"mimeType", "string?"},
                             {"bytes", "number?"}}}))(Reply::json(t["messages"][0]["files"]), s);
       }},
      {"mail_local_threads", 'A', args({{"view", "pinned"}, {"page", 1}, {"per_page", 200}}),
       equals(json::array())},
      {"mail_local_thread_count", 'A', args({{"view", "inbox"}}), equals(1)},
      {"mail_local_thread", 'A', args({{"id", "t1"}}), shape(kThread)},
      {"mail_local_thread", 'A', args({{"id", "no-such-thread"}}), equals(nullptr)},
      {"mail_decrypt", 'A',
       [](Session& s) -> app_lib::Payload {
         // Both forms the interface fills: the field's own key version, and the row's key.
         const auto pub =
             vemo_client::crypto::b64_decode(s.saved["setup"]["public_key"].get<std::string>());
         auto key = vemo::mail_crypto::random_key();
         const std::string ck = *vemo::mail_crypto::wrap_key(key.span(), *pub);
         // This field is encrypted directly with the row's key and carries no wrapped key of its
         // own. The item therefore has to supply it in "ck" with its key version, unlike the first
         // item, whose field was made by seal_for_account.
         const std::string field =
             *vemo::mail_crypto::encrypt_field(key.span(), "row key", "r2", "message_subject");
         // Sealed for a mail key this account does not have: that item does not open.
         const auto stranger = vemo_client::crypto::generate_device_keypair();
         auto other = vemo::mail_crypto::random_key();
         // The version is 1, like the account's own key, but the wrapping is for an unrelated key
         // pair. Only the attempt to unwrap it can tell that it does not belong here.
         const std::string sealed_elsewhere = *vemo::sealed_field::seal(
             other.span(), *vemo::mail_crypto::wrap_key(other.span(), stranger.public_key), 1, "x",
             "r3", "thread_subject");
         return json{{"items",
                      {{{"row_id", "r1"},
                        {"fields",
                         {{"thread_subject", seal_for_account(s, "r1", "thread_subject", "own")},
                          {"thread_other", nullptr}}}},
                       {{"ck", ck},
                        {"key_version", 1},
                        {"row_id", "r2"},
                        {"fields", {{"message_subject", field}}}},
                       {{"row_id", "r3"}, {"fields", {{"thread_subject", sealed_elsewhere}}}}}}};
       },
       [](const Reply& r, Session&) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         // One result per item, in the order they were sent. The item that cannot be opened gives
         // null in its place and must not make the whole call fail.
         ASSERT_EQ(r.value.size(), 3u);
         EXPECT_EQ(r.value[0]["thread_subject"], "own");
         EXPECT_EQ(r.value[1]["message_subject"], "row key");
         EXPECT_EQ(r.value[2], nullptr);
       }},
      {"mail_local_attachments", 'A',
       args({{"query", nullptr},
             {"kind", nullptr},
             {"sort", "newest"},
             {"page", 1},
             {"per_page", 20}}),
       [](const Reply& r, Session& s) {
         shape({{"rows", json::array({{{"attachmentId", "string"},
                                       {"messageId", "string"},
                                       {"threadId", "string"},
                                       {"filename", "string?"},
                                       {"kind", "string"},
                                       {"bytes", "number?"}}})},
                {"page", "number"},
                {"total", "number"},
                {"threads", "number"},
                {"byKind", "object"}})(r, s);
         // Only the seeded attachment counts. Its name, sealed in the hub's row, must come back
         // readable.
         EXPECT_EQ(r.value["total"], 1);
         EXPECT_EQ(r.value["rows"][0]["filename"], "report.pdf");
         EXPECT_EQ(r.value["rows"][0]["kind"], "pdf");
       }},
      {"mail_local_stats", 'A', nullptr,
       [](const Reply& r, Session& s) {
         shape({{"counts",
                 {{"threads", "number"},
                  {"messages", "number"},
                  {"statuses", "object"},
                  {"attachments", "number"},
                  {"profiles", "number"},
                  {"contacts", "number"},
                  {"domains", "number"},
                  {"views", {{"inbox", "number"}, {"pinned", "number"}, {"archive", "number"}}},
                  {"reviewSenders", "number"},
                  {"oldest", "string?"},
                  {"newest", "string?"}}},
                {"sync",
                 {{"pending", "object"},
                  {"blocked", "array"},
                  {"phase", "string"},
                  {"lastSyncedAt", "number?"}}}})(r, s);
       }},
      {"mail_local_search", 'A', args({{"query", no_query}, {"page", 1}}),
       [](const Reply& r, Session& s) {
         shape(json::array({kThread}))(r, s);
         ASSERT_EQ(r.value.size(), 1u);
         EXPECT_EQ(r.value[0]["id"], "t1");
       }},
      {"mail_local_profiles", 'A', nullptr,
       [](const Reply& r, Session& s) {
         shape(json::array({{{"id", "string"}, {"email", "string"}, {"primary", "boolean"}}}))(r,
                                                                                               s);
         EXPECT_EQ(r.value.size(), 1u);
       }},
      {"mail_local_set_done", 'A', args({{"id", "t1"}, {"done", true}}),
       equals({{"id", "t1"}, {"done", true}})},
      {"mail_local_set_pinned", 'A', args({{"id", "t1"}, {"pinned", true}}),
       equals({{"id", "t1"}, {"pin", true}})},
      {"mail_local_set_read", 'A', args({{"id", "t1"}, {"read", true}}),
       equals({{"id", "t1"}, {"new", false}})},
      {"mail_local_set_subject", 'A', args({{"id", "t1"}, {"subject", "Lunch on Friday"}}),
       equals({{"updated", true}})},
      // Not on this device: null, which sends the change to the server.
      {"mail_local_set_done", 'A', args({{"id", "elsewhere"}, {"done", true}}), equals(nullptr)},
      {"mail_local_tags", 'A', nullptr, equals(json::array())},
      {"mail_local_create_tag", 'A', args({{"name", "Work"}, {"color", "#7fb0e0"}}),
       [](const Reply& r, Session& s) {
         shape(kTag)(r, s);
         EXPECT_EQ(r.value["name"], "Work");
         // The tag id is made by the device, so the following steps take it from here until the
         // tag is deleted. The next step offers " work " and must be refused, which means that
         // case and surrounding spaces do not make a name different.
         s.saved["tag"] = r.value["id"];
       }},
      {"mail_local_create_tag", 'A', args({{"name", " work "}, {"color", "#7fb0e0"}}),
       fails("invalid input: A tag with this name exists")},
      {"mail_local_update_tag", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"id", s.saved["tag"]}, {"name", nullptr}, {"color", "#d4a94b"}};
       },
       [](const Reply& r, Session& s) {
         shape(kTag)(r, s);
         // The name was sent as null, which means unchanged; only the colour is replaced.
         EXPECT_EQ(r.value["name"], "Work");
         EXPECT_EQ(r.value["color"], "#d4a94b");
       }},
      {"mail_local_set_tagged", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{
             {"thread_ids", {"t1", "not-here"}}, {"tag_id", s.saved["tag"]}, {"tagged", true}};
       },
       [](const Reply& r, Session& s) {
         shape({{"missing", json::array({"string"})}})(r, s);
         // An unknown thread does not make the call fail. It is listed as missing while t1 gets
         // the tag, as the next steps confirm.
         EXPECT_EQ(r.value["missing"], json::array({"not-here"}));
       }},
      {"mail_local_thread_tags", 'A', args({{"id", "t1"}}),
       [](const Reply& r, Session& s) { EXPECT_EQ(r.value, json::array({s.saved["tag"]})); }},
      {"mail_local_tagged_threads", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"tag_id", s.saved["tag"]}, {"page", 1}, {"per_page", 20}};
       },
       [](const Reply& r, Session& s) {
         shape(json::array({kThread}))(r, s);
         EXPECT_EQ(r.value.size(), 1u);
       }},
      {"mail_local_tagged_count", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"tag_id", s.saved["tag"]}};
       },
       equals(1)},
      {"mail_local_tags", 'A', nullptr, shape(json::array({kTag}))},
      {"mail_local_delete_tag", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"id", s.saved["tag"]}};
       },
       equals(true)},
      {"mail_local_preferences", 'A', nullptr,
       shape({{"showimages", "boolean"},
              {"darkmode", "boolean"},
              {"defaultview", "string"},
              {"newmailpush", "boolean"},
              {"reviewpush", "boolean"},
              {"twofactor", "boolean"}})},
      {"mail_local_set_preferences", 'A',
       args({{"changes", {{"darkmode", false}, {"newmailpush", false}}}}),
       [](const Reply& r, Session& s) {
         shape({{"darkmode", "boolean"}, {"newmailpush", "boolean"}})(r, s);
         EXPECT_EQ(r.value["darkmode"], false);
         EXPECT_EQ(r.value["newmailpush"], false);
         // This setting was not among the changes and keeps its seeded value, so an update touches
         // only the members that are sent.
         EXPECT_EQ(r.value["reviewpush"], true);
       }},
      {"mail_local_contacts", 'A', nullptr,
       [](const Reply& r, Session& s) {
         shape(json::array({kContact}))(r, s);
         EXPECT_EQ(r.value.size(), 1u);
       }},
      {"mail_local_sender_history", 'A',
       args({{"message_id", "m1"}, {"from", "friend@example.org"}, {"profile_id", nullptr}}),
       shape({{"sent", json::array({{{"contact_id", "string"}, {"messages", "number"}}})},
              {"profiles", "array"},
              {"contacts", "array"},
              {"senderAuth", "any"}})},
      {"mail_local_create_contact", 'A',
       args({{"contact",
              {{"profile_id", "p1"},
               {"email", "new@example.org"},
               {"name", nullptr},
               {"notes", nullptr}}}}),
       [](const Reply& r, Session& s) {
         shape(kContact)(r, s);
         EXPECT_EQ(r.value["email"], "new@example.org");
         s.saved["contact"] = r.value["id"];
       }},
      {"mail_local_update_contact", 'A',
       [](Session& s) -> app_lib::Payload {
         // Only the name is sent. The contact was created with a null name, so the new text in the
         // reply shows that the change was applied.
         return json{{"id", s.saved["contact"]}, {"changes", {{"name", "New Friend"}}}};
       },
       [](const Reply& r, Session& s) {
         shape(kContact)(r, s);
         EXPECT_EQ(r.value["name"], "New Friend");
       }},
      {"mail_local_accept_sender", 'A',
       args({{"profile_id", "p1"}, {"email", "stranger@example.org"}}), equals(true)},
      {"mail_local_save_draft", 'A',
       args({{"draft",
              {{"replyTo", "m1"},
               {"from", {{"email", "me@home.org"}, {"name", "Me"}}},
               {"to", {{{"email", "friend@example.org"}, {"name", "Friend"}}}},
               {"cc", json::array()},
               {"bcc", json::array()},
               {"subject", "Re: Lunch"},
               {"body", "<p>Yes</p>"},
               {"id", nullptr}}}}),
       [](const Reply& r, Session& s) {
         shape({{"id", "string"},
                {"threadId", "string"},
                {"subject", "string?"},
                {"status", "string"}})(r, s);
         // The draft was sent without an id but as a reply to m1, so it gets a new id and must
         // join m1's thread t1.
         EXPECT_EQ(r.value["threadId"], "t1");
         s.saved["draft"] = r.value["id"];
       }},
      {"mail_local_draft_pushed", 'A',
       [](Session& s) -> app_lib::Payload {
         // The shape for this step is just a boolean, as either answer is acceptable: whether the
         // draft has already been pushed depends on when the sync ran.
         return json{{"id", s.saved["draft"]}};
       },
       shape("boolean")},
      {"mail_attachment_keys", 'A',
       [](Session& s) -> app_lib::Payload {
         return json{{"message_id", "m1"}, {"ids", {s.saved["sealed_attachment"]["id"], "gone"}}};
       },
       [](const Reply& r, Session& s) {
         shape({{"keys", json::array({{{"id", "string"}, {"key", "string"}}})},
                {"missing", json::array({"string"})}})(r, s);
         // Two ids were asked for and one is known here. The known one yields a key, while "gone"
         // is listed as missing and does not make the call fail.
         ASSERT_EQ(r.value["keys"].size(), 1u);
         EXPECT_EQ(r.value["keys"][0]["key"].get<std::string>().size(), 44u);
         EXPECT_EQ(r.value["missing"], json::array({"gone"}));
       }},
      {"mail_open_attachment", 'A',
       [](Session& s) -> app_lib::Payload { return s.saved["sealed_bytes"].get_binary(); },
       [file](const Reply& r, Session&) {
         ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.error;
         // Closes the round trip: the bytes sealed before the sync, opened with the row that
         // arrived through the hub, must equal the original 5011 bytes.
         EXPECT_EQ(r.body, file);
       },
       [](Session& s) {
         return app_lib::Headers{
             {"x-attachment-id", s.saved["sealed_attachment"]["id"].get<std::string>()},
             {"x-attachment-encrypted", "1"}};
       }},
      // The text the interface retries on: the server says plain, the row here says sealed.
      {"mail_open_attachment", 'A',
       [](Session& s) -> app_lib::Payload { return s.saved["sealed_bytes"].get_binary(); },
       fails("invalid input: this attachment's change hasn't synced to this device yet"),
       [](Session& s) {
         return app_lib::Headers{
             {"x-attachment-id", s.saved["sealed_attachment"]["id"].get<std::string>()},
             {"x-attachment-encrypted", "0"}};
       }},
      {"mail_migration_seal", 'A', [file](Session&) -> app_lib::Payload { return file; },
       [file](const Reply& r, Session& s) {
         ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.error;
         auto frame = read_frame(r.body);
         ASSERT_TRUE(frame) << frame.error();
         expect_shape(frame->fields,
                      {{"id", "string"},
                       {"ack", "string"},
                       {"keyVersion", "number"},
                       {"filename", "string"},
                       {"bytes", "number"},
                       {"sha256", "string"}},
                      "fields");
         // Here the id is the one given in the header, so an existing attachment keeps its
         // identity. The hash below is taken over the plain file and lets the verify step compare
         // what it opens.
         EXPECT_EQ(frame->fields["id"], "old-attachment");
         EXPECT_EQ(frame->fields["sha256"], sha256_hex(file));
         s.saved["migration"] = frame->fields;
         s.saved["migration_bytes"] = json::binary(frame->sealed);
       },
       [](Session&) {
         return app_lib::Headers{{"x-attachment-id", "old-attachment"},
                                 {"x-attachment-name", "cmVwb3J0LnBkZg=="}};
       }},
      {"mail_migration_verify", 'A',
       [](Session& s) -> app_lib::Payload { return s.saved["migration_bytes"].get_binary(); },
       [](const Reply& r, Session&) {
         ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
         // Compared as text, which also fixes the order of the two members and leaves no room for
         // others. The equals helper would ignore the order.
         EXPECT_EQ(r.value.dump(), R"({"ok":true,"reason":null})");
       },
       [](Session& s) {
         // Header values are text, so the key version 1 is sent as "1". The id, ack, version and
         // hash all have to come from the same mail_migration_seal reply as the bytes in the body.
         const json& f = s.saved["migration"];
         return app_lib::Headers{
             {"x-attachment-id", f["id"].get<std::string>()},
             {"x-attachment-ack", f["ack"].get<std::string>()},
             {"x-attachment-key-version", std::to_string(f["keyVersion"].get<int>())},
             {"x-attachment-sha256", f["sha256"].get<std::string>()}};
       }},
      {"sync_now", 'A', nullptr, equals(true)},
      {"diagnostics_report", 'A', nullptr, shape("string")},
      {"diag_log", 'A',
       args({{"event", "ui.send_failed"},
             {"level", "warn"},
             {"fields", {{"outcome", "draft_not_pushed"}}}}),
       equals(nullptr)},
      {"push_init", 'A', nullptr, equals(nullptr)},
      {"push_take_pending", 'A', nullptr, equals(nullptr)},
      // After a lock every local read answers the locked text.
      {"vemo_lock", 'A', nullptr, equals(nullptr)},
      {"mail_local_threads", 'A', args({{"view", "inbox"}, {"page", 1}, {"per_page", 20}}),
       fails(locked)},
  });
  if (HasFatalFailure()) return;

  // The set holds distinct names, so commands that run several times, such as vemo_status, add
  // one. When the interface gains or loses a command, both the steps and this number have to
  // change.
  EXPECT_EQ(invoked_.size(), 62u) << "every command the interface invokes, each at least once";
  for (const char* never : {"push_token_get", "push_token_set", "sync_status"}) {
    EXPECT_FALSE(invoked_.contains(never)) << never;
  }
  const auto tally = s_.server.tally();
  // The session sends five signed requests: three through signed_json (publishing the mail keys,
  // reading them back and posting B's grant) and two from the vemo_sign_request steps, one on each
  // device. All five must be verified and none refused.
  EXPECT_EQ(tally.signed_verified, s_.signatures);
  EXPECT_EQ(tally.signed_refused, 0);
  // Each refusal is added as a failure of its own with the server's reason, since the counts alone
  // would not say what was wrong.
  for (const auto& why : tally.refusals) ADD_FAILURE() << "refused: " << why;
}

}  // namespace
}  // namespace tarnwick_contract
