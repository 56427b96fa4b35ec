// The reference hub, driven through a plain WebSocket client that knows nothing of the sync
// library: what a peer of the hub sees on the wire.
#include "tests/support/reference_hub.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick_test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using json = nlohmann::json;

// One WebSocket connection to the hub, made with plain synchronous Beast calls. Reads give up
// after 10 s (a socket receive time-out), so a hub that fails to answer fails the test
// instead of hanging it.
class Client {
 public:
  // Connects to the hub's "/sync"; with TLS, trusts the hub's CA when `trust_ca` is set.
  explicit Client(const ReferenceHub& hub, bool trust_ca = true) : tls_(ssl::context::tls_client) {
    // The hub's URL scheme decides which of the two streams is built. A failure at any stage
    // leaves connected_ false instead of throwing, so tests can check for a refused connection.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), hub.port());
    const std::string host = "127.0.0.1:" + std::to_string(hub.port());
    beast::error_code ec;
    if (hub.url().starts_with("wss://")) {
      if (trust_ca) tls_.add_certificate_authority(asio::buffer(hub.ca_pem()));
      // The certificate is checked in either case; without the hub's CA added above, the TLS
      // handshake fails and the client stays unconnected.
      tls_.set_verify_mode(ssl::verify_peer);
      tls_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      auto& ws = tls_ws_.emplace(io_, tls_);
      // The TCP socket lies two layers down, beneath the WebSocket and the TLS stream.
      if (!connect(ws.next_layer().next_layer(), endpoint)) return;
      ws.next_layer().handshake(ssl::stream_base::client, ec);
      // Runs only after a good TLS handshake, so ec keeps the first error. The hub has to accept a
      // query string after the path here, while the plain branch sends none.
      if (!ec) ws.handshake(host, "/sync?token=x", ec);
    } else {
      auto& ws = plain_ws_.emplace(io_);
      if (!connect(ws.next_layer(), endpoint)) return;
      ws.handshake(host, "/sync", ec);
    }
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  // A failed ASSERT ends only this function: the test is marked as failed, but request() still
  // goes on to read.
  void send(const json& message) {
    beast::error_code ec;
    const std::string text = message.dump();
    tls_ws_ ? (void)tls_ws_->write(asio::buffer(text), ec)
            : (void)plain_ws_->write(asio::buffer(text), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // The next message, or null once the link is closed (or nothing came in time).
  json recv() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    tls_ws_ ? (void)tls_ws_->read(buffer, ec) : (void)plain_ws_->read(buffer, ec);
    if (ec) return json();
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // Returns whatever message comes next, without matching the rid. A notify already waiting on the
  // link would be taken for the reply, so a test must first read the notifies its device is due.
  json request(const json& message) {
    send(message);
    return recv();
  }

 private:
  // Reports failure as false, which lets the constructor treat a hub that no longer listens as an
  // ordinary outcome.
  static bool connect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint) {
    beast::error_code ec;
    socket.connect(endpoint, ec);
    if (ec) return false;
    const timeval timeout{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
  }

  // The I/O and TLS contexts are declared before the streams that use them, so they are destroyed
  // after them.
  asio::io_context io_;
  ssl::context tls_;
  std::optional<websocket::stream<asio::ip::tcp::socket>> plain_ws_;
  std::optional<websocket::stream<ssl::stream<asio::ip::tcp::socket>>> tls_ws_;
  bool connected_ = false;
};

// The client_time is a fixed number and has no part in the expected answer: the login test looks
// for the offset set on the hub.
json auth(const std::string& device, const std::string& token) {
  return {{"type", "auth"},
          {"rid", "rid-auth"},
          {"payload", {{"client_time", 1700000000}, {"device_id", device}, {"token", token}}}};
}

json version_check() { return {{"type", "version_check"}, {"rid", "rid-versions"}}; }

// The limit is a JSON value so that a test can also send null. The snapshot fields are left out
// entirely unless asked for, and the default schema is the one the fixture's tables require.
json pull(const std::string& table, std::int64_t since, json limit = 1000, bool snapshot = false,
          std::optional<std::int64_t> snapshot_version = std::nullopt, std::int64_t schema = 2) {
  json payload = {{"table", table}, {"schema", schema}, {"since", since}, {"limit", limit}};
  if (snapshot) payload["snapshot"] = true;
  if (snapshot_version) payload["snapshot_version"] = *snapshot_version;
  return {{"type", "pull_changes"}, {"rid", "rid-pull"}, {"payload", payload}};
}

// The order differs on purpose from the one the hub uses in its pages, where "deleted_at" comes
// before "device_id", so a push is only understood if its records are read through the keys sent
// with them.
const json kThreadKeys = {"id", "subject", "device_id", "deleted_at", "sync_version", "_lww_ts"};

// A pushed thread record in kThreadKeys order; a deletion when `deleted`.
json thread_rec(const std::string& id, const std::string& subject, std::int64_t lww,
                bool deleted = false) {
  // The device id and the version 0 are fillers: the hub stores the logged-in device and its own
  // next version instead. A deletion carries its write time in "deleted_at" as well.
  return {id, subject, "ignored", deleted ? json(lww) : json(), 0, lww};
}

json push(json recs, const std::string& table = "thread", json keys = kThreadKeys,
          std::int64_t schema = 2) {
  return {{"type", "push_changes"},
          {"rid", "rid-push"},
          {"payload", {{"table", table}, {"schema", schema}, {"keys", keys}, {"recs", recs}}}};
}

// The ids of a "changes" page, with a "-" prefix for deletions.
std::vector<std::string> page_ids(const json& changes) {
  // Columns are found by name, so the result does not depend on the order of the keys. An error
  // reply has no "keys", and at() then throws, which fails the test.
  const json& page = changes.at("payload");
  std::size_t id_at = 0, deleted_at = 0;
  for (std::size_t i = 0; i < page.at("keys").size(); ++i) {
    if (page.at("keys").at(i) == "id") id_at = i;
    if (page.at("keys").at(i) == "deleted_at") deleted_at = i;
  }
  std::vector<std::string> ids;
  for (const json& rec : page.at("recs")) {
    ids.push_back((rec.at(deleted_at).is_null() ? "" : "-") + rec.at(id_at).get<std::string>());
  }
  return ids;
}

std::string error_code(const json& message) {
  // Any reply that is not an error gives an empty string, so comparing with a code also fails on
  // success. A null message from a closed link makes value() throw.
  if (message.value("type", "") != "error") return "";
  return message.value("payload", json::object()).value("code", "");
}

class ReferenceHubTest : public ::testing::Test {
 protected:
  ReferenceHubTest() : hub_(tables(), options()) {}

  static std::vector<HubTableConfig> tables() {
    // "message" depends on "thread", which the versions reply must report. Both tables are at
    // schema 2, so a request made with schema 1 counts as outdated.
    return {{"thread", 2, "id", {}}, {"message", 2, "id", {"thread"}}};
  }
  static ReferenceHub::Options options() {
    ReferenceHub::Options o;
    // Low enough for a 70 KiB push to cross it, while the other pushes stay far below.
    o.max_message_bytes = 64 * 1024;
    return o;
  }

  void SetUp() override {
    hub_.add_device("dev-a", "tok-a");
    hub_.add_device("dev-b", "tok-b");
    hub_.add_device("dev-r", "tok-r", DeviceAccess::kRevoked);
    ASSERT_TRUE(hub_.start());
  }

  // A connection that has logged in as `device`.
  std::unique_ptr<Client> device(const std::string& name) {
    // The token follows from the name: "dev-a" without its first four characters is "a", giving
    // "tok-a". EXPECT is used because ASSERT cannot return from a function that yields a value.
    auto client = std::make_unique<Client>(hub_);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->request(auth(name, "tok-" + name.substr(4)))["type"], "auth_result");
    return client;
  }

  ReferenceHub hub_;
};

TEST_F(ReferenceHubTest, AuthChecksDeviceAndToken) {
  struct Case {
    std::string device, token, code;  // code empty: accepted
  };
  // The second case uses a token that exists but belongs to another device. An unknown device gets
  // the same code as a wrong token; only a revoked one is told apart.
  const Case cases[] = {
      {"dev-a", "tok-a", ""},
      {"dev-a", "tok-b", "auth_failed"},
      {"nobody", "tok-a", "auth_failed"},
      {"dev-r", "tok-r", "device_revoked"},
  };
  hub_.set_clock_offset(-7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.token);
    Client client(hub_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(error_code(client.request(version_check())), "not_authenticated");
    json reply = client.request(auth(c.device, c.token));
    EXPECT_EQ(reply["rid"], "rid-auth");
    if (c.code.empty()) {
      EXPECT_EQ(reply["payload"], json({{"ok", true}, {"clock_offset_seconds", -7}}));
      EXPECT_EQ(client.request(version_check())["type"], "versions");
    } else {
      EXPECT_EQ(error_code(reply), c.code);
      // A refused login leaves the link open but not logged in: the hub still answers, and still
      // refuses.
      EXPECT_EQ(error_code(client.request(version_check())), "not_authenticated");
    }
  }
}

TEST_F(ReferenceHubTest, RevokingADeviceCutsItsLinkAndRefusesItsLogin) {
  auto a = device("dev-a");
  hub_.set_device_access("dev-a", DeviceAccess::kRevoked);
  // Null means the hub closed the link. The new connection below still opens, because access is
  // judged at login and not at the WebSocket handshake.
  EXPECT_TRUE(a->recv().is_null());
  Client again(hub_);
  EXPECT_EQ(error_code(again.request(auth("dev-a", "tok-a"))), "device_revoked");
}

TEST_F(ReferenceHubTest, PushReachesTheOtherDeviceByNotifyAndPull) {
  auto a = device("dev-a");
  auto b = device("dev-b");

  // Two new records take versions 1 and 2, one each, so the table's data version in the result is
  // 2.
  json result = a->request(push({thread_rec("t1", "hello", 100), thread_rec("t2", "world", 100)}));
  EXPECT_EQ(result["type"], "push_result");
  EXPECT_EQ(result["rid"], "rid-push");
  EXPECT_EQ(result["payload"], json({{"ok", true},
                                     {"applied", {"t1", "t2"}},
                                     {"conflict", nullptr},
                                     {"not_processed", json::array()},
                                     {"hub_data_version", 2}}));
  // The other device hears of it; the pusher does not (its next message is the reply).
  EXPECT_EQ(b->recv(),
            json({{"type", "notify"}, {"payload", {{"table", "thread"}, {"version", 2}}}}));
  // Had the hub notified the pusher too, that message would be read here in place of the versions.
  json versions = a->request(version_check());
  EXPECT_EQ(versions["payload"]["tables"]["thread"],
            json({{"data", 2}, {"schema", 2}, {"depends_on", json::array()}}));
  EXPECT_EQ(versions["payload"]["tables"]["message"]["depends_on"], json({"thread"}));

  json page = b->request(pull("thread", 0))["payload"];
  EXPECT_EQ(page["keys"],
            json({"id", "subject", "deleted_at", "device_id", "sync_version", "_lww_ts"}));
  // The hub has replaced the pushed "ignored" and 0 with "dev-a" and the versions 1 and 2, but
  // kept the write time 100.
  EXPECT_EQ(page["recs"], json({{"t1", "hello", nullptr, "dev-a", 1, 100},
                                {"t2", "world", nullptr, "dev-a", 2, 100}}));
  EXPECT_EQ(page["version"], 2);
  EXPECT_EQ(page["complete"], true);
  EXPECT_EQ(page["snapshot"], false);
  EXPECT_FALSE(page.contains("snapshot_version"));

  // A deletion travels as a record whose "deleted_at" is set.
  EXPECT_EQ(b->request(push({thread_rec("t1", "hello", 200, true)}))["payload"]["applied"],
            json({"t1"}));
  // This notify has to be read before a's next request, or it would be taken for the pull's
  // answer.
  EXPECT_EQ(a->recv()["payload"]["version"], 3);
  // The position is exclusive: since 2 leaves out t2 at version 2 and returns only the deletion at
  // version 3.
  EXPECT_EQ(page_ids(a->request(pull("thread", 2))), std::vector<std::string>({"-t1"}));
  EXPECT_EQ(hub_.live_ids("thread"), std::vector<std::string>({"t2"}));
}

TEST_F(ReferenceHubTest, LastWriterWinsByTimestampThenDevice) {
  struct Case {
    std::string stored_by;
    std::string pushed_by;
    std::int64_t lww;
    bool applied;
  };
  // Every stored row has the time 100. On equal times the greater device id wins, so dev-b
  // replaces dev-a but not the reverse, and a device may overwrite its own row.
  const Case cases[] = {
      {"dev-a", "dev-b", 101, true},   // later
      {"dev-a", "dev-b", 99, false},   // earlier
      {"dev-a", "dev-b", 100, true},   // same time, later device id
      {"dev-b", "dev-a", 100, false},  // same time, earlier device id
      {"dev-a", "dev-a", 100, true},   // same time, same device
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_by + " then " + c.pushed_by + " at " + std::to_string(c.lww));
    // A fresh row for each case keeps one outcome from deciding the next.
    const std::string id = "t" + std::to_string(++n);
    hub_.put_row("thread", {{"id", id}, {"subject", "stored"}}, 100, c.stored_by);
    auto pusher = device(c.pushed_by);
    json result = pusher->request(push({thread_rec(id, "pushed", c.lww)}))["payload"];
    EXPECT_EQ(result["ok"], c.applied);
    EXPECT_EQ(result["conflict"].is_null(), c.applied);
    EXPECT_EQ(hub_.row("thread", id)->values["subject"], c.applied ? "pushed" : "stored");
  }
}

TEST_F(ReferenceHubTest, LosingPushReportsTheConflictAndStopsTheBatch) {
  hub_.put_row("thread", {{"id", "t2"}, {"subject", "hub's"}}, 500, "dev-a");
  // Deleting a row the hub never held still leaves a deletion record, here at version 2 after t2's
  // version 1.
  hub_.delete_row("thread", "t4", 500, "dev-a");
  auto b = device("dev-b");

  // The batch is worked through in order: t1 is applied as version 3, t2 at time 100 loses to the
  // stored 500, and t3 is not tried. What was applied before the conflict stays applied.
  json result = b->request(push({thread_rec("t1", "one", 100), thread_rec("t2", "two", 100),
                                 thread_rec("t3", "three", 100)}))["payload"];
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["applied"], json({"t1"}));
  EXPECT_EQ(result["not_processed"], json({"t3"}));
  EXPECT_EQ(result["hub_data_version"], 3);
  // The losing side has no version because it was never stored. The data on both sides holds only
  // the table's own columns, without the sync fields.
  EXPECT_EQ(result["conflict"],
            json({{"record_id", "t2"},
                  {"your_version",
                   {{"data", {"t2", "two"}}, {"device_id", "dev-b"}, {"version", nullptr}}},
                  {"winning_version",
                   {{"data", {"t2", "hub's"}}, {"device_id", "dev-a"}, {"version", 1}}}}));

  // Against a deletion, the winning side carries no data.
  json lost = b->request(push({thread_rec("t4", "revived", 100)}))["payload"]["conflict"];
  EXPECT_EQ(lost["winning_version"],
            json({{"data", nullptr}, {"device_id", "dev-a"}, {"version", 2}}));
}

TEST_F(ReferenceHubTest, PullPagesFollowVersionsUpToTheLimit) {
  auto a = device("dev-a");
  a->request(push({thread_rec("t1", "", 1), thread_rec("t2", "", 1), thread_rec("t3", "", 1),
                   thread_rec("t4", "", 1), thread_rec("t5", "", 1)}));
  struct Page {
    std::int64_t since;
    json limit;
    std::vector<std::string> ids;
    std::int64_t version;
    bool complete;
  };
  // Each page's version is the position for the next pull: 0 leads to 2, then 4, then 5. An empty
  // page keeps its position and is complete, and a null limit returns all that is left after
  // version 3.
  const Page pages[] = {
      {0, 2, {"t1", "t2"}, 2, false},
      {2, 2, {"t3", "t4"}, 4, false},
      {4, 2, {"t5"}, 5, true},
      {5, 2, {}, 5, true},
      {3, nullptr, {"t4", "t5"}, 5, true},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.since);
    json changes = a->request(pull("thread", p.since, p.limit));
    EXPECT_EQ(page_ids(changes), p.ids);
    EXPECT_EQ(changes["payload"]["version"], p.version);
    EXPECT_EQ(changes["payload"]["complete"], p.complete);
  }
}

TEST_F(ReferenceHubTest, SnapshotPinsItsVersionAndHandsOnOnlyLaterDeletions) {
  auto a = device("dev-a");
  // The three rows take versions 1 to 3; deleting t2 then moves its record to version 4.
  a->request(push({thread_rec("t1", "", 1), thread_rec("t2", "", 1), thread_rec("t3", "", 1)}));
  a->request(push({thread_rec("t2", "", 2, true)}));  // version 4, before the snapshot

  json first = a->request(pull("thread", 0, 1, true))["payload"];
  EXPECT_EQ(page_ids({{"payload", first}}), std::vector<std::string>({"t1"}));
  EXPECT_EQ(first["snapshot"], true);
  EXPECT_EQ(first["snapshot_version"], 4);
  EXPECT_EQ(first["complete"], false);

  // The device already holds t1 from the first page, so it must learn of this deletion before the
  // snapshot ends, or it would keep a row the hub has dropped.
  a->request(push({thread_rec("t1", "", 3, true)}));  // version 5, during the snapshot
  std::vector<std::string> rest;
  json page = first;
  while (!page["complete"].get<bool>()) {
    // Each request hands back the last page's position and the pinned version, so all pages belong
    // to the same snapshot.
    page = a->request(pull("thread", page["version"].get<std::int64_t>(), 1, true,
                           page["snapshot_version"].get<std::int64_t>()))["payload"];
    EXPECT_EQ(page["snapshot_version"], 4);
    for (const auto& id : page_ids({{"payload", page}})) rest.push_back(id);
  }
  // The deletion of t2 at version 4 is not beyond the pin and is left out, since a device filling
  // from nothing never had the row. That of t1 at version 5 is later and is passed on.
  EXPECT_EQ(rest, std::vector<std::string>({"t3", "-t1"}));
  EXPECT_EQ(page["version"], 5);
}

TEST_F(ReferenceHubTest, StalePositionsAreRefused) {
  auto a = device("dev-a");
  a->request(push({thread_rec("t1", "", 1), thread_rec("t2", "", 1)}));
  // t1 moves from version 1 to 3, so the table stands at 3, which is also the horizon once its
  // deletion is compacted away.
  a->request(push({thread_rec("t1", "", 2, true)}));
  struct Case {
    const char* what;
    json request;
    bool stale;
  };
  // The comparison works both ways: a case marked as not stale fails if the hub does refuse it.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_code(a->request(c.request)) == "stale_sync", c.stale);
  };
  check({"ahead of the table", pull("thread", 9), true});
  check({"snapshot pinned ahead of the table", pull("thread", 1, 10, true, 9), true});
  // From here a device at version 1 could no longer be told that t1 was deleted, so the hub has to
  // refuse it. A fresh snapshot from 0 has no old rows to clear and is allowed.
  hub_.compact("thread");
  for (const Case& c :
       {Case{"behind the forgotten deletions", pull("thread", 1), true},
        Case{"at the horizon", pull("thread", 3), false},
        Case{"a fresh snapshot", pull("thread", 0, 10, true), false},
        Case{"a snapshot pinned before the horizon", pull("thread", 1, 10, true, 2), true}}) {
    check(c);
  }
  // The same pull from 3 was accepted above, so the refusal can only come from this order, which
  // covers a single request.
  hub_.fail_next("pull_changes", "stale_sync");
  check({"asked for", pull("thread", 3), true});
  check({"once only", pull("thread", 3), false});
}

TEST_F(ReferenceHubTest, RefusesBadRequestsAndFailsOnDemand) {
  auto a = device("dev-a");
  // The arrays are spelled out because nested braces holding a pair that starts with a string
  // would become a JSON object.
  const json short_rec = push(json::array({json::array({"t1", 1})}));
  const json no_lww = push(json::array({json::array({"t1", "s"})}), "thread", {"id", "subject"});
  const json big = push({thread_rec("t1", std::string(70 * 1024, 'x'), 1)});
  struct Case {
    const char* what;
    json request;
    json payload;  // the expected error payload
  };
  const Case cases[] = {
      {"unknown table", pull("folder", 0), {{"code", "table_not_found"}, {"table", "folder"}}},
      {"old schema",
       pull("thread", 0, 10, false, std::nullopt, 1),
       {{"code", "schema_mismatch"},
        {"table", "thread"},
        {"your_schema", 1},
        {"required_schema", 2}}},
      {"record shorter than keys", short_rec, {{"code", "invalid_message"}, {"table", "thread"}}},
      {"push without _lww_ts", no_lww, {{"code", "invalid_message"}, {"table", "thread"}}},
      {"zero limit", pull("thread", 0, 0), {{"code", "invalid_message"}, {"table", "thread"}}},
      {"unknown type", {{"type", "frobnicate"}, {"rid", "rid-x"}}, {{"code", "unknown_message"}}},
      {"frame over the size limit", big, {{"code", "message_too_large"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json reply = a->request(c.request);
    EXPECT_EQ(reply["type"], "error");
    // The rid comes back even for the frame over the limit, and one link serves all the cases, so
    // none of these errors may close it.
    EXPECT_EQ(reply["rid"], c.request["rid"]);
    EXPECT_EQ(reply["payload"], c.payload);
  }

  // Covers the next two pushes; the third goes through. Unlike the answer to a truly oversized
  // frame, this error names the table.
  hub_.fail_next("push_changes", "message_too_large", 2);
  const json small = push({thread_rec("t1", "s", 1)});
  EXPECT_EQ(a->request(small)["payload"],
            json({{"code", "message_too_large"}, {"table", "thread"}}));
  EXPECT_EQ(error_code(a->request(small)), "message_too_large");
  EXPECT_EQ(a->request(small)["type"], "push_result");

  // A dropped request gets nothing: the answer to the next message comes first.
  hub_.drop_next("version_check");
  // Only sent, not requested, because no answer will come and a read would wait for one.
  a->send(version_check());
  EXPECT_EQ(a->request({{"type", "ping"}, {"rid", "ping_1"}}),
            json({{"type", "pong"}, {"rid", "ping_1"}}));
  EXPECT_EQ(a->request(version_check())["type"], "versions");
}

TEST_F(ReferenceHubTest, StopCutsLinksAndRestartKeepsState) {
  auto a = device("dev-a");
  a->request(push({thread_rec("t1", "kept", 1)}));
  // Kept because the restarted hub must listen on the same port, where its devices will look for
  // it again.
  const auto port = hub_.port();
  EXPECT_EQ(hub_.connection_count(), 1u);

  hub_.stop();
  EXPECT_TRUE(a->recv().is_null());
  EXPECT_FALSE(Client(hub_).connected());
  EXPECT_EQ(hub_.connection_count(), 0u);

  ASSERT_TRUE(hub_.start());
  EXPECT_EQ(hub_.port(), port);
  // No device is added again after the restart, so this login shows that the registrations were
  // kept along with the rows.
  auto b = device("dev-b");
  EXPECT_EQ(b->request(pull("thread", 0))["payload"]["recs"][0][1], "kept");
  // Neither the restart nor the pull counts as a change to the table.
  EXPECT_EQ(hub_.data_version("thread"), 1);
  EXPECT_EQ(hub_.received().front()["type"], "auth");
}

TEST(ReferenceHubTlsTest, ServesWssWithItsTestCa) {
  ReferenceHub::Options options;
  options.tls = true;
  ReferenceHub hub({{"thread", 1, "id", {}}}, options);
  hub.add_device("dev-a", "tok-a");
  ASSERT_TRUE(hub.start());
  EXPECT_TRUE(hub.url().starts_with("wss://127.0.0.1:"));

  Client trusting(hub);
  ASSERT_TRUE(trusting.connected());
  EXPECT_EQ(trusting.request(auth("dev-a", "tok-a"))["payload"]["ok"], true);
  EXPECT_EQ(trusting.request(version_check())["payload"]["tables"]["thread"]["schema"], 1);

  // Shows that the certificate is really checked: the same hub is refused once its CA is not
  // trusted.
  EXPECT_FALSE(Client(hub, /*trust_ca=*/false).connected());
}

}  // namespace
}  // namespace tarnwick_test_support
