// The engine's conversation with the hub: connecting and authenticating, waiting for
// replies, pulling tables page by page, pushing batches and the whole cycle. Each scenario
// runs against a scripted hub over the in-process transport and, where marked, over a real
// WebSocket on 127.0.0.1; the local store is a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/hub_script.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/scripted_hub.hpp"
#include "tests/support/scripted_transport.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"
#include "vemo-sync-core/tests/engine_internals.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace {

using namespace tarnwick_test_support;
using nlohmann::json;
using vemo_sync_core::NotifyPullOutcome;
using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncConfig;
using vemo_sync_core::SecretText;
using vemo_sync_core::SyncEngine;
using vemo_sync_core::SyncEngineInternals;
using vemo_sync_core::SyncError;
using vemo_sync_core::SyncState;
using vemo_sync_core::TableConfig;
namespace logging = vemo_sync_core::logging;

// Used for the bookkeeping, the connection and the engine alike; request ids are expected to start
// with it, as in "dev-1_".
constexpr char kDevice[] = "dev-1";
constexpr char kToken[] = "token-1";

// InProcess gives the test a hold on the link itself, to end it or count its redials. Socket runs
// the same script over a WebSocket, where Harness::scripted() has nothing to return, so a scenario
// that uses it must not be marked for the socket.
enum class Peer { InProcess, Socket };

// Two independent tables; "tag" lets the hub win its push conflicts.
std::vector<TableConfig> test_tables() {
  return {TableConfig::make("thread"), TableConfig::make("tag").with_accept_hub_on_conflict(true)};
}

// One engine over a fresh store and a scripted hub, reached in-process or over a socket.
class Harness {
 public:
  // The tables must exist before the bookkeeping is installed, since its triggers capture their
  // writes. The engine is not built yet, so a test can still change config() or arrange the hub
  // before start().
  explicit Harness(Peer peer, std::uint32_t timeout_secs = 5) : peer_(peer) {
    exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
    exec("CREATE TABLE tag (id TEXT PRIMARY KEY, name TEXT)");
    if (auto r = vemo_sync_core::install_bookkeeping(store_.db(), kDevice, test_tables()); !r) {
      throw std::runtime_error(r.error().to_string());
    }
    config_.request_timeout_secs = timeout_secs;
  }

  ~Harness() {
    // The engine goes first because its callbacks use mu_, states_ and conflicts_, which as later
    // members would otherwise be destroyed before it. Then the transport's owners let go, and the
    // socket hub last. io_ is declared earlier and still exists during all of this.
    engine_.reset();
    transport_.reset();
    scripted_.reset();
    socket_hub_.reset();
  }

  // Builds the transport and the engine; after the scenario has arranged the hub.
  void start() {
    // In process, transport_ and scripted_ share one object; over a socket, scripted_ stays null.
    // Both branches take their answers from the same HubScript.
    if (peer_ == Peer::InProcess) {
      scripted_ =
          std::make_shared<ScriptedTransport>(io_.context().get_executor(), hub.responder());
      transport_ = scripted_;
    } else {
      // The hub must be up before the client connects, because its URL is needed for the dial and
      // connect_with_config is run to completion here.
      socket_hub_ = std::make_unique<ScriptedHub>(HubOptions{}, hub.hub_handler());
      auto client = io_.run(vemo_sync_core::WsClient::connect_with_config(
          kDevice, socket_hub_->url(), std::nullopt, vemo_sync_core::WsClientConfig{}));
      if (!client) throw std::runtime_error(client.error().to_string());
      transport_ = *client;
    }
    engine_ =
        SyncEngine::make(store_.shared_db(), transport_, config_, kDevice,
                         SecretText::copy_of(kToken), test_tables());
    // The callbacks ask the engine back, as an application's would: no engine lock is held
    // while they run, the state they hear of is already stored, and a conflict's table is
    // already blocked.
    engine_->with_state_callback([this](SyncState s) {
      EXPECT_EQ(engine_->get_state(), s);
      std::lock_guard lock(mu_);
      states_.push_back(s);
    });
    engine_->with_conflict_callback([this](const std::string& table, const std::string& id) {
      EXPECT_TRUE(engine_->is_table_blocked(table)) << table;
      std::lock_guard lock(mu_);
      conflicts_.emplace_back(table, id);
    });
  }

  // Blocks the test thread until the engine's coroutine has finished on the I/O thread, so checks
  // that follow see a completed cycle.
  Result<void> sync() { return io_.run(engine_->sync()); }

  void exec(const std::string& sql, const vemo_sync_core::Params& params = {}) {
    store_.exec(sql, params);
  }
  SqlValue scalar(const std::string& sql) { return store_.scalar(sql); }
  std::int64_t count(const std::string& sql) {
    const SqlValue value = scalar(sql);
    const auto* v = value.as_integer();
    // A result that is not an integer becomes -1, which no COUNT yields, so it cannot pass for an
    // expected 0.
    return v != nullptr ? *v : -1;
  }
  std::int64_t synced_version(const std::string& table) {
    return count("SELECT last_synced_version FROM vemosync_local_state WHERE table_name = '" +
                 table + "'");
  }
  // Makes the device look as if earlier cycles had reached this version. Being an UPDATE, it
  // changes nothing for a table that has no row in the bookkeeping.
  void set_synced_version(const std::string& table, std::int64_t version) {
    exec("UPDATE vemosync_local_state SET last_synced_version = ? WHERE table_name = ?",
         {SqlValue(version), SqlValue(table)});
  }
  // Local writes that the capture triggers queue for pushing.
  void write_threads(int n) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO thread (id, subject) VALUES (?, ?)",
           {SqlValue("t" + std::to_string(i)), SqlValue("subject " + std::to_string(i))});
    }
  }

  // Returns a copy taken under the lock, since the callbacks append while a cycle runs on another
  // thread.
  std::vector<SyncState> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::pair<std::string, std::string>> conflicts() const {
    std::lock_guard lock(mu_);
    return conflicts_;
  }

  Peer peer() const { return peer_; }
  SyncEngine& engine() { return *engine_; }
  vemo_sync_core::SyncTransport& transport() { return *transport_; }
  // Only for in-process scenarios.
  ScriptedTransport& scripted() { return *scripted_; }
  SyncConfig& config() { return config_; }
  IoThread& io() { return io_; }

  HubScript hub;

 private:
  const Peer peer_;
  // Declared ahead of the store, the hubs and the engine, so its thread outlasts them at
  // destruction.
  IoThread io_;
  vemo_sync_core::testing::TempStore store_{};
  SyncConfig config_;
  std::shared_ptr<ScriptedTransport> scripted_;
  std::unique_ptr<ScriptedHub> socket_hub_;
  std::shared_ptr<vemo_sync_core::SyncTransport> transport_;
  std::shared_ptr<SyncEngine> engine_;
  mutable std::mutex mu_;
  std::vector<SyncState> states_;                               // guarded by mu_
  std::vector<std::pair<std::string, std::string>> conflicts_;  // guarded by mu_
};

// The display text a cycle is expected to end with; none for success.
using Outcome = std::optional<std::string>;
const Outcome kOk = std::nullopt;
// Results are compared by display text, so a scenario can expect either a known SyncError or a
// literal message with its details.
Outcome failed(const SyncError& e) { return e.to_string(); }

Outcome outcome_of(const Result<void>& r) { return r ? kOk : Outcome(r.error().to_string()); }

// One entry per push request the hub received, refused ones included, so the list shows how the
// batch size changed between attempts.
std::vector<std::size_t> push_sizes(const HubScript& hub) {
  std::vector<std::size_t> sizes;
  for (const json& r : hub.requests_of("push_changes"))
    sizes.push_back(r["payload"]["recs"].size());
  return sizes;
}

std::size_t logged(const logging::CaptureScope& logs, std::string_view message) {
  return logs.sink().with_message(message).size();
}

// One row of the test table: arrange prepares the hub and the store, the cycles run in order, and
// check looks at what is left. An empty check means that the outcomes and the final state say
// enough.
struct Scenario {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Adds a second run over a socket; the in-process run takes place either way.
  bool over_socket;
  std::function<void(Harness&)> arrange;
  // One entry per cycle run.
  std::vector<Outcome> cycles;
  // Compared once, after the last cycle, not after each one.
  std::optional<SyncState> final_state;
  std::function<void(Harness&, const logging::CaptureScope&)> check;
};

std::vector<Scenario> scenarios() {
  // The lambdas below capture this by copy, because the scenarios outlive this function's locals.
  const json thread_at_3 = {{"thread", {{"data", 3}, {"schema", 1}}}};
  return {
      // ---- Authentication -------------------------------------------------------------
      {"AuthOk",
       true,
       [](Harness&) {},
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         auto auth = h.hub.requests_of("auth");
         ASSERT_EQ(auth.size(), 1u);
         EXPECT_EQ(auth[0]["payload"]["device_id"], kDevice);
         EXPECT_EQ(auth[0]["payload"]["token"], kToken);
         const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
         // A minute of tolerance leaves room for a slow run between the sending of the request and
         // this check.
         EXPECT_NEAR(auth[0]["payload"]["client_time"].get<double>(), now, 60);
         EXPECT_TRUE(rid_of(auth[0]).starts_with(std::string(kDevice) + "_"));
         // Connecting and the first Idle come from the connect step, Syncing and the second Idle
         // from the cycle itself.
         EXPECT_EQ(h.states(), (std::vector<SyncState>{SyncState::Connecting, SyncState::Idle,
                                                       SyncState::Syncing, SyncState::Idle}));
         EXPECT_TRUE(SyncEngineInternals::is_authenticated(h.engine()));
       }},
      {"AuthOkKeepsClockOffsetForPushTimes",
       true,
       [](Harness& h) {
         // The third argument is the clock offset the hub reports, in seconds; the check expects
         // the engine to have stored it.
         h.hub.on("auth", answer_with([](const std::string& rid) {
                    return frames::auth_result(rid, true, 42);
                  }));
         h.write_threads(1);
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         EXPECT_EQ(SyncEngineInternals::clock_offset(h.engine()), 42);
         auto pushes = h.hub.requests_of("push_changes");
         ASSERT_EQ(pushes.size(), 1u);
         const json& payload = pushes[0]["payload"];
         const auto& keys = payload["keys"];
         // The position of the time column is looked up in the pushed keys, so the test does not
         // depend on the column order. If the column is absent, the index equals the number of
         // keys and the next assertion stops the test.
         const auto lww = std::find(keys.begin(), keys.end(), "_lww_ts") - keys.begin();
         ASSERT_LT(lww, static_cast<long>(keys.size()));
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
         // Last-writer-wins times are told in the hub's clock.
         const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
         // The offset is subtracted from the device's time: when the device reads 1000, the
         // expected push time is 958, give or take 60.
         EXPECT_NEAR(payload["recs"][0][static_cast<std::size_t>(lww)].get<double>(), now - 42, 60);
       }},
      {"AuthResultNotOk",
       true,
       [](Harness& h) {
         h.hub.on("auth", answer_with([](const std::string& rid) {
                    return frames::auth_result(rid, false);
                  }));
       },
       {failed(SyncError::auth_failed())},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope&) {
         // A refused authentication ends the cycle before it asks for versions.
         EXPECT_TRUE(h.hub.requests_of("version_check").empty());
         EXPECT_FALSE(SyncEngineInternals::is_authenticated(h.engine()));
       }},
      {"AuthErrorAuthFailed",
       false,
       [](Harness& h) { h.hub.on("auth", error_reply("auth_failed")); },
       {failed(SyncError::auth_failed())},
       SyncState::Error,
       {}},
      {"AuthErrorDeviceRevoked",
       true,
       [](Harness& h) { h.hub.on("auth", error_reply("device_revoked")); },
       {failed(SyncError::device_revoked())},
       SyncState::Error,
       {}},
      {"AuthErrorClockSkew",
       false,
       [](Harness& h) { h.hub.on("auth", error_reply("clock_skew")); },
       {Outcome("Protocol error: Clock skew too large")},
       SyncState::Error,
       {}},
      {"AuthErrorOtherCode",
       false,
       [](Harness& h) { h.hub.on("auth", error_reply("rate_limited")); },
       {Outcome("Protocol error: Auth error: RateLimited")},
       SyncState::Error,
       {}},
      {"AuthRepliesOfOtherKindsAndRidsAreSkipped",
       false,
       [](Harness& h) {
         // Four frames that must not decide the request come before the one that does: two with a
         // foreign id, a pong with the right id but the wrong kind, and text that does not parse.
         // Had either foreign verdict been accepted, the cycle would have failed.
         h.hub.on("auth", [](const json& r) {
           return std::vector<std::string>{
               frames::auth_result("other-rid", false), frames::error("other-rid", "auth_failed"),
               frames::pong(rid_of(r)), "{not json", frames::auth_result(rid_of(r), true)};
         });
       },
       {kOk},
       SyncState::Idle,
       {}},
      {"NotAuthenticatedClearsTheFlagAndNextCycleAuthenticates",
       true,
       [](Harness& h) {
         // Shared because a std::function may be copied and the copies must agree on whether the
         // refusal was already given. exchange(true) returns false the first time only, and
         // arrange makes a fresh flag for each run.
         auto refused = std::make_shared<std::atomic<bool>>(false);
         h.hub.on("version_check", [refused](const json& r) {
           if (!refused->exchange(true)) {
             return std::vector<std::string>{frames::error(rid_of(r), "not_authenticated")};
           }
           return std::vector<std::string>{frames::versions(rid_of(r), json::object())};
         });
       },
       {failed(SyncError::not_authenticated()), kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         // The first cycle authenticates and is refused at the version check. The second must
         // authenticate again although the link never went down, which gives the four requests in
         // the order below.
         EXPECT_EQ(h.hub.requests_of("auth").size(), 2u);
         std::vector<std::string> kinds;
         for (const json& r : h.hub.requests()) kinds.push_back(r["type"]);
         EXPECT_EQ(kinds,
                   (std::vector<std::string>{"auth", "version_check", "auth", "version_check"}));
       }},
      {"OtherVersionCheckError",
       false,
       [](Harness& h) { h.hub.on("version_check", error_reply("server_error")); },
       {Outcome("Protocol error: Hub error during version check: ServerError")},
       SyncState::Error,
       {}},

      // ---- Link ---------------------------------------------------------------------
      {"LinkDownWithoutRedial",
       false,
       [](Harness& h) { h.scripted().end_link(); },
       {failed(SyncError::connection_closed())},
       SyncState::Disconnected,
       [](Harness& h, const logging::CaptureScope& logs) {
         // The cycle fails before anything is sent, and no dial is logged either.
         EXPECT_TRUE(h.hub.requests().empty());
         EXPECT_EQ(logged(logs, "Dialling a new connection to the hub"), 0u);
       }},
      {"LinkDownRedialsAndAuthenticates",
       false,
       [](Harness& h) {
         // The link ends before the first cycle, so the connect step has to dial before it can
         // authenticate.
         h.scripted().end_link();
         h.scripted().set_can_reconnect(true);
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope& logs) {
         EXPECT_EQ(h.scripted().reconnect_count(), 1u);
         EXPECT_EQ(logged(logs, "Dialling a new connection to the hub"), 1u);
         // start() does not authenticate, so the one request seen here went out on the redialled
         // link.
         EXPECT_EQ(h.hub.requests_of("auth").size(), 1u);
       }},
      {"LinkEndsDuringAuth",
       false,
       [](Harness& h) {
         // Runs inside the transport's send. The send itself still succeeds with no frames to
         // deliver, and the wait for the verdict then finds the link gone, which ends in Error,
         // not Disconnected.
         h.hub.on("auth", [&h](const json&) {
           h.scripted().end_link();
           return std::vector<std::string>{};
         });
       },
       {failed(SyncError::connection_closed())},
       SyncState::Error,
       {}},

      // ---- Pull ---------------------------------------------------------------------
      {"SnapshotPullSendsSnapshotMembersPageByPage",
       true,
       [thread_at_3](Harness& h) {
         h.hub.set_versions(thread_at_3);
         // The fields are table, keys, records, version, whether this is the last page, whether it
         // is a snapshot page, and the snapshot's version. The three pages end at versions 1, 2
         // and 3 of one snapshot at version 3.
         h.hub.add_page({"thread",
                         {"id", "subject"},
                         json::array({json::array({"a", "A"})}),
                         1,
                         false,
                         true,
                         3});
         h.hub.add_page({"thread",
                         {"id", "subject"},
                         json::array({json::array({"b", "B"})}),
                         2,
                         false,
                         true,
                         3});
         h.hub.add_page({"thread",
                         {"id", "subject"},
                         json::array({json::array({"c", "C"})}),
                         3,
                         true,
                         true,
                         3});
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         auto pulls = h.hub.requests_of("pull_changes");
         ASSERT_EQ(pulls.size(), 3u);
         const json first = pulls[0]["payload"];
         // The whole payload is compared, so an extra member would show. The first request cannot
         // name a snapshot version because no page has told it yet.
         EXPECT_EQ(first, (json{{"table", "thread"},
                                {"schema", 1},
                                {"since", 0},
                                {"limit", 1000},
                                {"snapshot", true}}));
         // Each further request starts at the version the previous page ended with and repeats the
         // snapshot version from the hub: page one ended at 1, so the second asks since 1.
         EXPECT_EQ(pulls[1]["payload"]["since"], 1);
         EXPECT_EQ(pulls[1]["payload"]["snapshot_version"], 3);
         EXPECT_EQ(pulls[2]["payload"]["since"], 2);
         EXPECT_EQ(pulls[2]["payload"]["snapshot"], true);
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread"), 3);
         EXPECT_EQ(h.synced_version("thread"), 3);
         // Rows written by a pull must not be queued as local changes, or they would be pushed
         // straight back.
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
       }},
      // A hub that lost its state reports a version below the one this device reached:
      // every row held here is offered again whole (the hub forgot it), then the table is
      // fetched whole as a snapshot (once).
      {"HubBehindTheSyncedVersionOffersTheRowsAgainAndRestoresBySnapshot",
       false,
       [](Harness& h) {
         h.exec("INSERT INTO thread (id, subject) VALUES ('old', 'gone from the hub')");
         h.exec("INSERT INTO thread (id, subject) VALUES ('mine', 'queued here')");
         // Without its queued change, 'old' looks like a row that was pushed long ago, while
         // 'mine' is still waiting. Both have to be offered again.
         h.exec("DELETE FROM vemosync_pending WHERE record_id = 'old'");
         // This device has reached 10 and the hub reports 4, which is the situation the scenario
         // is about.
         h.set_synced_version("thread", 10);
         h.hub.set_versions({{"thread", {{"data", 4}, {"schema", 1}}}});
         // The snapshot follows the push, so it holds what the hub took.
         h.hub.add_page({"thread",
                         {"id", "subject"},
                         json::array({json::array({"h", "H"}), json::array({"mine", "queued here"}),
                                      json::array({"old", "gone from the hub"})}),
                         4,
                         true,
                         true,
                         4});
       },
       {kOk, kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope& logs) {
         auto pulls = h.hub.requests_of("pull_changes");
         // Two cycles but one pull: the snapshot leaves the table at version 4, so the second
         // cycle finds it level with the hub.
         ASSERT_EQ(pulls.size(), 1u);
         EXPECT_EQ(pulls[0]["payload"]["since"], 0);
         EXPECT_EQ(pulls[0]["payload"]["snapshot"], true);
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread WHERE id IN ('h', 'mine', 'old')"), 3);
         auto pushes = h.hub.requests_of("push_changes");
         ASSERT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{2}));
         std::set<std::string> offered;
         for (const auto& rec : pushes[0]["payload"]["recs"]) {
           // The first two columns of a pushed record are the id and the subject. A set is used
           // because the order of the two records does not matter.
           offered.insert(rec[0].get<std::string>() + "=" + rec[1].get<std::string>());
         }
         EXPECT_EQ(offered, (std::set<std::string>{"mine=queued here", "old=gone from the hub"}));
         EXPECT_EQ(h.synced_version("thread"), 4);
         std::vector<std::string> kinds;
         for (const auto& r : h.hub.requests()) {
           const std::string kind = r.value("type", "");
           if (kind == "push_changes" || kind == "pull_changes") kinds.push_back(kind);
         }
         // The push must come first: a snapshot replaces the table, so rows not yet offered to the
         // hub would be lost with it.
         EXPECT_EQ(kinds, (std::vector<std::string>{"push_changes", "pull_changes"}));
         const std::string message =
             "hub version is below the synced version; offering the table's rows again and "
             "restoring it with a snapshot pull";
         ASSERT_EQ(logged(logs, message), 1u);
         const auto record = logs.sink().with_message(message)[0];
         std::map<std::string, std::string> fields;
         for (const auto& f : record.fields) fields[f.name] = f.value;
         EXPECT_EQ(fields, (std::map<std::string, std::string>{{"table", "\"thread\""},
                                                               {"hub_version", "4"},
                                                               {"synced_version", "10"},
                                                               {"rows_offered", "2"}}));
       }},
      {"IncrementalPullSendsNoSnapshotMembers",
       false,
       [](Harness& h) {
         // The device is at 5 and the hub at 6, so one ordinary page closes the gap.
         h.set_synced_version("thread", 5);
         h.hub.set_versions({{"thread", {{"data", 6}, {"schema", 1}}}});
         h.hub.add_page({"thread",
                         {"id", "subject"},
                         json::array({json::array({"x", "X"})}),
                         6,
                         true,
                         false,
                         std::nullopt});
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         auto pulls = h.hub.requests_of("pull_changes");
         ASSERT_EQ(pulls.size(), 1u);
         // Comparing the whole payload also proves that neither "snapshot" nor "snapshot_version"
         // was sent.
         EXPECT_EQ(pulls[0]["payload"],
                   (json{{"table", "thread"}, {"schema", 1}, {"since", 5}, {"limit", 1000}}));
         EXPECT_EQ(h.synced_version("thread"), 6);
       }},
      {"UpToDateTableIsNotPulled",
       false,
       [](Harness& h) {
         // Both sides stand at 6, so there is nothing to ask for.
         h.set_synced_version("thread", 6);
         h.hub.set_versions({{"thread", {{"data", 6}, {"schema", 1}}}});
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         EXPECT_TRUE(h.hub.requests_of("pull_changes").empty());
       }},
      {"HubSchemaDiffers",
       false,
       [](Harness& h) {
         // The tables are made with schema 1, and a hub at schema 2 fails the cycle.
         h.hub.set_versions({{"thread", {{"data", 1}, {"schema", 2}}}});
       },
       {failed(SyncError::schema_mismatch())},
       SyncState::Error,
       {}},
      {"StaleSyncRestartsThreeTimesThenFails",
       true,
       [thread_at_3](Harness& h) {
         // A version above 0 makes the first pull an ordinary one, so the switch to a snapshot can
         // be seen in the requests.
         h.set_synced_version("thread", 2);
         h.hub.set_versions(thread_at_3);
         h.hub.on("pull_changes", error_reply("stale_sync"));
       },
       {Outcome("Protocol error: Hub error: StaleSync for table thread")},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope& logs) {
         auto pulls = h.hub.requests_of("pull_changes");
         // The first pull and three restarts make four; the stale reply to the fourth is passed on
         // as the error.
         ASSERT_EQ(pulls.size(), 4u);
         EXPECT_EQ(pulls[0]["payload"]["since"], 2);
         EXPECT_FALSE(pulls[0]["payload"].contains("snapshot"));
         for (std::size_t i = 1; i < 4; ++i) {
           EXPECT_EQ(pulls[i]["payload"]["since"], 0);
           EXPECT_EQ(pulls[i]["payload"]["snapshot"], true);
           // No page ever arrived, so a restart has no snapshot version to repeat and begins again
           // from 0.
           EXPECT_FALSE(pulls[i]["payload"].contains("snapshot_version"));
         }
         EXPECT_EQ(logged(logs, "pull_table_complete: stale_sync, restarting as a snapshot"), 3u);
       }},
      {"StaleSyncOnceThenSnapshotCompletes",
       false,
       [thread_at_3](Harness& h) {
         h.set_synced_version("thread", 2);
         h.exec("INSERT INTO thread (id, subject) VALUES ('gone', 'G')");
         // Clearing the queue makes 'gone' a row without local changes, which the snapshot is free
         // to remove.
         h.exec("DELETE FROM vemosync_pending");
         h.hub.set_versions(thread_at_3);
         auto stale = std::make_shared<std::atomic<bool>>(false);
         // The first pull is answered as stale; later ones get a single complete snapshot page at
         // version 3.
         h.hub.on("pull_changes", [stale](const json& r) {
           if (!stale->exchange(true)) {
             return std::vector<std::string>{frames::error(rid_of(r), "stale_sync")};
           }
           return std::vector<std::string>{
               frames::changes(rid_of(r), {"thread",
                                           {"id", "subject"},
                                           json::array({json::array({"a", "A"})}),
                                           3,
                                           true,
                                           true,
                                           3})};
         });
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         // The snapshot replaced the table: the row it did not deliver is gone.
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread WHERE id = 'gone'"), 0);
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread WHERE id = 'a'"), 1);
         EXPECT_EQ(h.synced_version("thread"), 3);
       }},
      {"NotifyDuringRequestIsPulledAfterTheCycle",
       true,
       [](Harness& h) {
         // The notifies come ahead of the reply the engine is waiting for, so they must be put
         // aside without ending that wait. The versions reply is empty, so the cycle itself has no
         // table to pull.
         h.hub.on("version_check", [](const json& r) {
           return std::vector<std::string>{frames::notify("tag", 7), frames::notify("tag", 5),
                                           frames::notify("nosuch", 1),
                                           frames::versions(rid_of(r), json::object())};
         });
         h.hub.add_page(
             {"tag", {"id", "name"}, json::array({json::array({"g", "G"})}), 7, true, true, 7});
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope& logs) {
         auto pulls = h.hub.requests_of("pull_changes");
         // Three notifies lead to one pull: 7 and 5 for "tag" merge into the higher, and "nosuch"
         // is not a configured table.
         ASSERT_EQ(pulls.size(), 1u);
         EXPECT_EQ(pulls[0]["payload"]["table"], "tag");
         EXPECT_EQ(h.synced_version("tag"), 7);
         EXPECT_TRUE(SyncEngineInternals::deferred_notifies(h.engine()).empty());
         EXPECT_EQ(logged(logs, "notify during a request, deferred"), 3u);
       }},
      {"PageForAnotherTableIsRefused",
       true,
       [thread_at_3](Harness& h) {
         // This row is the one at risk: if the page were applied to the table it names, "tag"
         // would be emptied.
         h.exec("INSERT INTO tag (id, name) VALUES ('keep', 'K')");
         h.exec("DELETE FROM vemosync_pending");
         h.hub.set_versions(thread_at_3);
         // A complete empty snapshot page would delete every row of the table it names.
         h.hub.on("pull_changes", answer_with([](const std::string& rid) {
                    return frames::changes(
                        rid, {"tag", {"id", "name"}, json::array(), 9, true, true, 9});
                  }));
       },
       {Outcome("Protocol error: Hub sent a page of table tag in reply to a pull of table thread")},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope&) {
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM tag"), 1);
         // Still 0, so the refused page did not move the version of the table it named either.
         EXPECT_EQ(h.synced_version("tag"), 0);
       }},
      {"PagesThatNeverAdvanceEndThePull",
       false,
       [thread_at_3](Harness& h) {
         h.set_synced_version("thread", 1);
         h.hub.set_versions(thread_at_3);
         h.hub.on(
             "pull_changes", answer_with([](const std::string& rid) {
               // Each reply says that more is to come yet stays at version 1, where the device
               // already is. Following it faithfully would never end.
               return frames::changes(
                   rid,
                   {"thread", {"id", "subject"}, json::array(), 1, false, false, std::nullopt});
             }));
       },
       {Outcome("Protocol error: Hub pages for table thread stopped advancing at version 1 "
                "without completing")},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope&) {
         // The engine gives up after the fourth request that leaves the version at 1.
         EXPECT_EQ(h.hub.requests_of("pull_changes").size(), 4u);
       }},

      // ---- Push ---------------------------------------------------------------------
      {"MessageTooLargeHalvesDownToOne",
       true,
       [](Harness& h) {
         h.write_threads(50);
         h.hub.on("push_changes", error_reply("message_too_large"));
       },
       {Outcome("Protocol error: Single record exceeds server message size limit")},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope& logs) {
         // Integer halving: 50, 25, 12, 6, 3, 1. Six sends contain five halvings, which is the
         // count of log lines expected below; at one record there is nothing left to split.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{50, 25, 12, 6, 3, 1}));
         EXPECT_EQ(logged(logs, "Message too large, halving batch and retrying"), 5u);
         // None of the attempts was acknowledged, so the whole queue has to survive the failure.
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 50);
       }},
      {"SingleChangeTooLarge",
       false,
       [](Harness& h) {
         h.write_threads(1);
         h.hub.on("push_changes", error_reply("message_too_large"));
       },
       {Outcome("Protocol error: Single record exceeds server message size limit")},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope& logs) {
         // A batch of one fails at once, without a retry and without the halving message.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{1}));
         EXPECT_EQ(logged(logs, "Message too large, halving batch and retrying"), 0u);
       }},
      {"HalvedBatchAckedThenTheRestGoesOut",
       false,
       [](Harness& h) {
         h.write_threads(50);
         auto too_large = std::make_shared<std::atomic<bool>>(false);
         // A second script supplies the normal acknowledgement once the first push has been
         // refused. It is shared so that copies of the handler use the same one.
         auto defaults = std::make_shared<HubScript>();  // acknowledges every record
         h.hub.on("push_changes", [too_large, defaults](const json& r) {
           if (!too_large->exchange(true)) {
             return std::vector<std::string>{frames::error(rid_of(r), "message_too_large")};
           }
           return defaults->respond(r);
         });
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         // The 50 are refused, the first 25 are acknowledged, and the other 25 follow within the
         // same cycle.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{50, 25, 25}));
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
       }},
      {"AcknowledgementsOfChangesNotSentAreIgnored",
       false,
       [](Harness& h) {
         h.write_threads(4);
         auto attempt = std::make_shared<std::atomic<int>>(0);
         auto defaults = std::make_shared<HubScript>();  // acknowledges every record
         h.hub.on("push_changes", [attempt, defaults](const json& r) {
           // The old value is tested and the counter then raised: the first push is refused for
           // size, the second gets the overstated reply, and later ones are answered normally.
           switch ((*attempt)++) {
             case 0:
               return std::vector<std::string>{frames::error(rid_of(r), "message_too_large")};
             case 1: {
               // Names all four changes of the batch, though only two were sent.
               frames::PushResult result;
               result.applied = {"t0", "t1", "t2", "t3"};
               return std::vector<std::string>{frames::push_result(rid_of(r), result)};
             }
             default:
               return defaults->respond(r);
           }
         });
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         // The two unsent changes stayed queued and went out in the next batch.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{4, 2, 2}));
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
       }},
      {"OtherPushError",
       false,
       [](Harness& h) {
         h.write_threads(1);
         // An error code without special handling, unlike message_too_large: no retry, and the
         // text names the code and the table.
         h.hub.on("push_changes", error_reply("table_blocked"));
       },
       {Outcome("Protocol error: Hub error: TableBlocked for table thread")},
       SyncState::Error,
       {}},
      {"ConflictIsStoredAndBlocksTheTable",
       true,
       [](Harness& h) {
         h.write_threads(2);
         h.hub.on("push_changes", answer_with([](const std::string& rid) {
                    frames::PushResult result;
                    result.ok = false;
                    // One reply carries both results: t0 is taken and t1 collides, so both leave
                    // the queue, the second for the conflict table.
                    result.applied = {"t0"};
                    result.conflict = frames::conflict("t1", json::array({"t1", "mine"}),
                                                       json::array({"t1", "theirs"}));
                    return frames::push_result(rid, result);
                  }));
       },
       {kOk, kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope& logs) {
         EXPECT_EQ(h.conflicts(),
                   (std::vector<std::pair<std::string, std::string>>{{"thread", "t1"}}));
         EXPECT_TRUE(h.engine().is_table_blocked("thread"));
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_conflicts WHERE table_name = 'thread' "
                           "AND record_id = 't1'"),
                   1);
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
         // The local row keeps its own values; the second cycle leaves the table alone.
         EXPECT_EQ(h.scalar("SELECT subject FROM thread WHERE id = 't1'"), SqlValue("subject 1"));
         // Two cycles but one push, because the block outlasts the cycle in which the conflict
         // arose. The log line below comes from the second cycle.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{2}));
         EXPECT_EQ(logged(logs,
                          "Skipping sync for table 'thread' - blocked due to unresolved "
                          "conflicts"),
                   1u);
       }},
      {"ConflictTakesTheHubVersionWhenTheTableLetsItWin",
       false,
       [](Harness& h) {
         h.exec("INSERT INTO tag (id, name) VALUES ('g1', 'mine')");
         h.hub.on("push_changes", [](const json& r) {
           const json& keys = r["payload"]["keys"];
           // The winning data follows the pushed columns without the reserved ones.
           json winning = json::array();
           // Built from the pushed keys, since the data must follow their order. For id, name and
           // a reserved column it becomes ["g1", "theirs"], the reserved one being left out.
           for (const json& k : keys) {
             if (k == "id") winning.push_back("g1");
             if (k == "name") winning.push_back("theirs");
           }
           frames::PushResult result;
           result.ok = false;
           result.conflict = frames::conflict("g1", std::nullopt, winning);
           return std::vector<std::string>{frames::push_result(rid_of(r), result)};
         });
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope&) {
         // The hub's value has replaced the local one, and the checks below show that this leaves
         // no block, no callback, no stored conflict and nothing queued.
         EXPECT_EQ(h.scalar("SELECT name FROM tag WHERE id = 'g1'"), SqlValue("theirs"));
         EXPECT_FALSE(h.engine().is_table_blocked("tag"));
         EXPECT_TRUE(h.conflicts().empty());
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_conflicts"), 0);
         EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 0);
       }},
      {"ConflictForARecordNotPushed",
       false,
       [](Harness& h) {
         // The batch holds t0 alone, so a conflict about 'zz' cannot be matched to anything sent
         // and is treated as a protocol error instead of being stored.
         h.write_threads(1);
         h.hub.on("push_changes", answer_with([](const std::string& rid) {
                    frames::PushResult result;
                    result.ok = false;
                    result.conflict = frames::conflict("zz", std::nullopt, std::nullopt);
                    return frames::push_result(rid, result);
                  }));
       },
       {Outcome("Protocol error: Conflict record 'zz' not found in submitted batch for table "
                "'thread'")},
       SyncState::Error,
       {}},
      // A reply that acknowledges only ids the batch does not hold moved nothing out of
      // the queue: three such cycles reach the stall bound.
      {"StallsReachTheBoundAndLeaveTheError",
       true,
       [](Harness& h) {
         h.write_threads(1);
         h.hub.on("push_changes", answer_with([](const std::string& rid) {
                    frames::PushResult result;
                    result.applied = {"not-in-batch"};
                    return frames::push_result(rid, result);
                  }));
       },
       {kOk, kOk, kOk},
       SyncState::Error,
       [](Harness& h, const logging::CaptureScope& logs) {
         // One push per cycle: a cycle that moves nothing gives up its turn instead of repeating
         // the same batch.
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{1, 1, 1}));
         auto warned =
             logs.sink().with_message("push_table made no progress for N consecutive cycles");
         // The warning comes once, in the third cycle, while the yielding message comes in each of
         // the three. The cycles still return success; the stall shows in the final state Error.
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(*warned[0].field("cycles"), "3");
         EXPECT_EQ(logged(logs, "push_table yielding: no ack and no conflict this cycle"), 3u);
         EXPECT_EQ(logged(logs, "all pushes stalled at the no-progress bound"), 1u);
       }},
      {"ConflictWithOkAndNoAckIsNoProgress",
       false,
       [](Harness& h) {
         h.write_threads(1);
         h.hub.on("push_changes", answer_with([](const std::string& rid) {
                    frames::PushResult result;
                    // The reply claims success yet carries a conflict and acknowledges nothing.
                    // The conflict is not acted on, so the table stays unblocked and the cycle
                    // counts as one without progress, still below the bound of three.
                    result.ok = true;
                    result.conflict = frames::conflict("t0", std::nullopt, std::nullopt);
                    return frames::push_result(rid, result);
                  }));
       },
       {kOk},
       SyncState::Idle,
       [](Harness& h, const logging::CaptureScope& logs) {
         EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{1}));
         EXPECT_FALSE(h.engine().is_table_blocked("thread"));
         EXPECT_EQ(logged(logs, "push_table yielding: no ack and no conflict this cycle"), 1u);
       }},
  };
}

struct Case {
  Scenario scenario;
  Peer peer;
};

// CTest lists the case by its name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.scenario.name << (c.peer == Peer::Socket ? " over a socket" : " in process");
}

class SyncCycleTest : public ::testing::TestWithParam<Case> {};

TEST_P(SyncCycleTest, RunsAsScripted) {
  const Scenario& s = GetParam().scenario;
  // Declared before the harness, so it captures from the first step and is still there while the
  // harness is torn down.
  logging::CaptureScope logs;
  Harness h(GetParam().peer);
  h.start();
  // Runs after start() because a scenario may need the transport, for instance to end the link.
  // Nothing has been sent by then, so the hub's answers can still be set.
  s.arrange(h);
  for (std::size_t i = 0; i < s.cycles.size(); ++i) {
    // A wrong outcome does not stop the loop; the later cycles and the check still run and report.
    EXPECT_EQ(outcome_of(h.sync()), s.cycles[i]) << "cycle " << i + 1;
  }
  if (s.final_state) {
    // Compared by name, so a failure prints readable states.
    EXPECT_EQ(vemo_sync_core::state_name(h.engine().get_state()),
              vemo_sync_core::state_name(*s.final_state));
  }
  if (s.check) s.check(h, logs);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Scenario& s : scenarios()) {
    // A scenario marked for the socket yields two cases, one per peer; the others yield one.
    out.push_back({s, Peer::InProcess});
    if (s.over_socket) out.push_back({s, Peer::Socket});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SyncCycleTest, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           // Test names must differ, so the socket run gets a suffix: AuthOk and
                           // AuthOk_OverSocket.
                           return info.param.scenario.name +
                                  (info.param.peer == Peer::Socket ? "_OverSocket" : "");
                         });

// ---- Changes that cannot be pushed as stored -------------------------------------------

// Pending rows whose payload does not decode, and one whose operation is unknown, in both
// tables, the oldest of each table and a whole first page of "thread": they are set aside
// (logged once each, by table and record id, never their contents, and kept), and every
// other change of both tables still goes up; the hub's pages are still pulled.
TEST(SetAsideChanges, BadRowsStayQueuedAndTheRestSyncs) {
  logging::CaptureScope logs;
  Harness h(Peer::InProcess);
  // With two changes per batch, t0 and t1 fill the first page of "thread" on their own. It is set
  // before start(), which passes the configuration to the engine.
  h.config().push_batch_size = 2;
  h.start();
  h.write_threads(5);
  h.exec("INSERT INTO tag (id, name) VALUES ('g0', 'a'), ('g1', 'b')");
  // The early time puts the bad rows at the head of their queues, where they would block
  // everything behind them if the engine stopped at the first one.
  h.exec("UPDATE vemosync_pending SET created_at = 1 WHERE record_id IN ('t0', 't1', 'g0')");
  // The word "secret" marks the damaged contents, so that the search through the log at the end
  // can find a leak.
  h.exec("UPDATE vemosync_pending SET payload = '{secret-bytes' WHERE record_id IN ('t0', 'g0')");
  h.exec("UPDATE vemosync_pending SET operation = 'secret-op' WHERE record_id = 't1'");
  // "thread" is level with the hub at 0, while "tag" is behind at version 4 and must still be
  // pulled.
  h.hub.set_versions({{"thread", {{"data", 0}, {"schema", 1}}}, {"tag", {{"data", 4}, {"schema", 1}}}});
  tarnwick_test_support::frames::Page page;
  page.table = "tag";
  page.keys = {"id", "name"};
  page.recs = json::array({json::array({"g9", "hub"})});
  page.version = 4;
  h.hub.add_page(page);

  // The second cycle meets the same bad rows again and must neither push them nor log them a
  // second time.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto r = h.sync();
    ASSERT_TRUE(r.has_value()) << "cycle " << cycle + 1 << ": " << r.error().to_string();
  }
  // A multiset keeps duplicates, so a change pushed in both cycles would fail the comparison.
  std::multiset<std::string> pushed;
  for (const json& req : h.hub.requests_of("push_changes")) {
    for (const json& rec : req["payload"]["recs"]) pushed.insert(rec[0].get<std::string>());
  }
  EXPECT_EQ(pushed, (std::multiset<std::string>{"t2", "t3", "t4", "g1"}));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending WHERE record_id IN ('t0','t1','g0')"),
            3);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM vemosync_pending"), 3);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM tag WHERE id = 'g9'"), 1);

  const auto aside = logs.sink().with_message(
      "pending change set aside: it cannot be pushed as stored and stays queued");
  std::multiset<std::string> named;
  for (const auto& record : aside) {
    named.insert(*record.field("table") + "/" + *record.field("record_id"));
  }
  EXPECT_EQ(named, (std::multiset<std::string>{"\"thread\"/\"t0\"", "\"thread\"/\"t1\"",
                                               "\"tag\"/\"g0\""}));
  // Looks through the fields of the whole captured log, not just the messages about the rows set
  // aside.
  for (const auto& record : logs.sink().records()) {
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.value.find("secret"), std::string::npos) << record.message;
    }
  }
}

// ---- The reply deadline ------------------------------------------------------------------

// A hub that never answers: the engine closes the link at the deadline (a configured 0
// counting as one second) and the cycle fails with Timeout.
TEST(ReplyDeadline, SilentHubTimesOutAndClosesTheLink) {
  for (Peer peer : {Peer::InProcess, Peer::Socket}) {
    SCOPED_TRACE(peer == Peer::Socket ? "socket" : "in-process");
    logging::CaptureScope logs;
    Harness h(peer, /*timeout_secs=*/0);
    // Returning no frames leaves the request unanswered, while authentication still works by the
    // script's defaults.
    h.hub.on("version_check", [](const json&) { return std::vector<std::string>{}; });
    h.start();
    EXPECT_EQ(outcome_of(h.sync()), failed(SyncError::timeout()));
    EXPECT_FALSE(h.transport().is_connected());
    EXPECT_FALSE(SyncEngineInternals::is_authenticated(h.engine()));
    const auto states = h.states();
    ASSERT_GE(states.size(), 2u);
    // The last two states are the interesting ones: closing the link reports Disconnected, and the
    // failed cycle then reports Error.
    EXPECT_EQ(states[states.size() - 2], SyncState::Disconnected);
    EXPECT_EQ(states.back(), SyncState::Error);
    auto warned = logs.sink().with_message("No reply from the hub in time; closing the connection");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("timeout_seconds"), "1");
  }
}

// Notifies keep arriving while the engine waits for a reply that never comes: each is
// deferred (highest version kept), and the wait still ends at its one deadline while the
// stream goes on.
TEST(ReplyDeadline, NotifiesNeitherEndNorStretchTheWait) {
  Harness h(Peer::InProcess, /*timeout_secs=*/1);
  h.hub.on("version_check", [](const json&) { return std::vector<std::string>{}; });
  h.start();
  // Shared, because the notifying thread watches for the end of the cycle while the test thread
  // waits for its result.
  std::shared_future<Result<void>> cycle = h.io().start(h.engine().sync()).share();
  std::atomic<int> sent{0};
  constexpr int stream_length = 200;  // 20 seconds of notifies, far beyond the deadline
  std::thread stream([&h, &sent, cycle] {
    for (int i = 0; i < stream_length; ++i) {
      // The wait paces the stream at one notify per 100 ms and also ends it as soon as the cycle
      // is over.
      if (cycle.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return;
      // Versions alternate between 9 and 4, so the last notify may well carry the lower one; 9
      // must be kept regardless.
      h.scripted().deliver(frames::notify("tag", i % 2 == 0 ? 9 : 4));
      ++sent;
    }
  });
  Result<void> result = cycle.get();
  stream.join();
  EXPECT_EQ(outcome_of(result), failed(SyncError::timeout()));
  // Fewer than 200 means that the cycle ended while the stream was still running. With a deadline
  // of one second, about ten notifies fit in.
  EXPECT_LT(sent.load(), stream_length);
  auto deferred = SyncEngineInternals::deferred_notifies(h.engine());
  // On a very slow run the cycle may end before the first notify, and then there is nothing to
  // check.
  if (sent.load() > 0) {
    EXPECT_EQ(deferred["tag"], 9);
  }
}

// A "versions" reply with another request id, a pong and a stray page are dropped; the
// cycle still times out when its own reply never comes.
TEST(ReplyDeadline, RepliesForOtherRequestsDoNotAnswer) {
  Harness h(Peer::InProcess, /*timeout_secs=*/1);
  h.hub.on("version_check", [](const json& r) {
    // The replies fail to match in different ways: the versions and the error carry a foreign id,
    // while the pong and the page carry the right id but are the wrong kind.
    return std::vector<std::string>{
        frames::versions("someone-else", json::object()), frames::pong(rid_of(r)),
        frames::changes(rid_of(r), {"thread", {}, json::array(), 1, true, false, std::nullopt}),
        frames::error("someone-else", "server_error")};
  });
  h.start();
  EXPECT_EQ(outcome_of(h.sync()), failed(SyncError::timeout()));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread"), 0);
}

// ---- Connect step ------------------------------------------------------------------------

// An authentication abandoned between its send and the verdict leaves its mark: the next
// connect step closes that link, dials afresh and authenticates with a new request id.
TEST(ConnectStep, AbandonedHandshakeClosesItsLinkFirst) {
  logging::CaptureScope logs;
  Harness h(Peer::InProcess);
  // Switches the hub from silence to answering. It is atomic because the test thread sets it while
  // the handler runs on the I/O thread.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  h.hub.on("auth", [answer](const json& r) {
    if (!answer->load()) return std::vector<std::string>{};
    return std::vector<std::string>{frames::auth_result(rid_of(r), true)};
  });
  h.start();
  h.scripted().set_can_reconnect(true);
  {
    boost::asio::cancellation_signal stop;
    auto abandoned = boost::asio::co_spawn(
        h.io().context(), h.engine().connect(),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
    // Wait until the "auth" is out, then give up on it.
    ASSERT_TRUE(eventually([&] { return !h.scripted().sent_of("auth").empty(); }));
    // Cancellation signals are not thread-safe, so this one is emitted on the context that runs
    // the coroutine.
    boost::asio::post(h.io().context(), [&] { stop.emit(boost::asio::cancellation_type::all); });
    try {
      // Either form is accepted: the cancelled connect may return an error, or the future may
      // rethrow an exception. It must not report success.
      EXPECT_FALSE(abandoned.get().has_value());
    } catch (const std::exception&) {
      // Abandoned by cancellation: the exchange never reached its verdict either way.
    }
  }
  answer->store(true);
  EXPECT_EQ(outcome_of(h.io().run(h.engine().connect())), kOk);
  EXPECT_EQ(logged(logs, "A handshake was interrupted; closing its connection"), 1u);
  // One close for the interrupted link and one dial for its replacement; a late verdict to the
  // first request therefore cannot reach the second.
  EXPECT_EQ(h.scripted().close_count(), 1u);
  EXPECT_EQ(h.scripted().reconnect_count(), 1u);
  auto auths = h.scripted().sent_of("auth");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_NE(rid_of(auths[0]), rid_of(auths[1]));
  // Connected and authenticated: the next connect step sends nothing.
  EXPECT_EQ(outcome_of(h.io().run(h.engine().connect())), kOk);
  // Still the two "auth" messages from before, so the repeated connect added nothing.
  EXPECT_EQ(h.scripted().sent().size(), 2u);
}

// ---- Announced tables --------------------------------------------------------------------

// A page that cannot be read (an integer of 400 digits) ends its pull at once and holds
// back its table alone, within the cycle that met it: the other table pulls, both push, and
// the cycle succeeds long before the reply deadline. While the hub's version of the table
// stays the same, no later cycle asks for it again; once it moves on, the table syncs.
TEST(UnreadablePages, HoldOnlyTheirTableUntilTheHubsVersionChanges) {
  logging::CaptureScope logs;
  // The deadline is long on purpose: a pull that kept waiting for a readable page would end in
  // Timeout and fail the first cycle's assertion.
  Harness h(Peer::InProcess, /*timeout_secs=*/20);
  h.write_threads(1);
  h.exec("INSERT INTO tag (id, name) VALUES ('g1', 'local')");
  auto versions = [&](std::int64_t thread) {
    h.hub.set_versions(
        {{"thread", {{"data", thread}, {"schema", 1}}}, {"tag", {{"data", 3}, {"schema", 1}}}});
  };
  versions(5);
  std::string thread_value = std::string(400, '9');
  // The handler reads thread_value by reference, so the later change to "1" alters the page it
  // sends. The test changes it between cycles, when no request is being answered.
  h.hub.on("pull_changes", [&](const json& request) -> std::vector<std::string> {
    const std::string rid = rid_of(request);
    if (request["payload"]["table"] == "tag") {
      return {frames::changes(rid, {"tag",
                                    {"id", "name"},
                                    json::array({json::array({"g2", "hub"})}),
                                    3,
                                    true,
                                    false,
                                    std::nullopt})};
    }
    // Assembled as text because a json value cannot hold an integer of 400 digits. The page
    // reports version 5 while the digits are too many and 6 once the value is "1".
    return {R"({"type":"changes","rid":")" + rid +
            R"(","payload":{"table":"thread","snapshot":false,"keys":["id","subject"],)"
            R"("recs":[["t9",)" +
            thread_value + R"(]],"version":)" + (thread_value == "1" ? "6" : "5") +
            R"(,"complete":true}})"};
  });
  h.start();

  ASSERT_EQ(outcome_of(h.sync()), kOk);
  // The local g1 and the pulled g2: the bad page of "thread" did not stop this table.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM tag"), 2);
  // One record from each table, so holding back the pull of "thread" did not hold back its push.
  EXPECT_EQ(push_sizes(h.hub), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread WHERE id = 't9'"), 0);
  EXPECT_EQ(h.engine().blocked_tables(), std::vector<std::string>{"thread"});
  const auto held = logs.sink().with_message(
      "pull_table_complete: a page the hub sent could not be read; holding the table back until "
      "the hub's version of it changes");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].fields[0].value, "thread");
  EXPECT_EQ(held[0].fields[1].value, "\"t9\"");

  ASSERT_EQ(outcome_of(h.sync()), kOk);
  EXPECT_EQ(h.hub.requests_of("pull_changes").size(), 2u);  // thread once, tag once
  EXPECT_EQ(logged(logs,
                   "Skipping pull of table 'thread' - a page the hub sent of it could "
                   "not be read"),
            1u);

  // The page becomes readable and the hub's version moves from 5 to 6. The new version is what
  // makes the engine ask again.
  thread_value = "1";
  versions(6);
  ASSERT_EQ(outcome_of(h.sync()), kOk);
  EXPECT_EQ(h.scalar("SELECT subject FROM thread WHERE id = 't9'"), SqlValue("1"));
  // The local t0 and the pulled t9.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM thread"), 2);
  EXPECT_TRUE(h.engine().blocked_tables().empty());
  EXPECT_EQ(h.synced_version("thread"), 6);
}

TEST(AnnouncedTables, PullIfBehindDecidesFromTheLocalVersion) {
  struct Row {
    std::string table;
    std::optional<std::int64_t> announced;
    NotifyPullOutcome outcome;
    std::size_t pulls;
  };
  // Measured against a local version of 12: an announced 12 is already held, 13 is ahead, and no
  // version at all leads to a pull without a comparison. An unknown table is reported, not treated
  // as an error.
  const std::vector<Row> rows = {
      {"thread", 12, NotifyPullOutcome::UpToDate, 0},
      {"thread", 13, NotifyPullOutcome::Pulled, 1},
      {"thread", std::nullopt, NotifyPullOutcome::Pulled, 1},
      {"nosuch", 3, NotifyPullOutcome::NotConfigured, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table + " " + (row.announced ? std::to_string(*row.announced) : "none"));
    Harness h(Peer::InProcess);
    h.set_synced_version("thread", 12);
    h.hub.add_page({"thread", {"id", "subject"}, json::array(), 13, true, false, std::nullopt});
    h.start();
    // connect() authenticates without running a cycle, so a pull counted below comes from
    // pull_announced alone.
    ASSERT_EQ(outcome_of(h.io().run(h.engine().connect())), kOk);
    auto outcome = h.io().run(h.engine().pull_announced(row.table, row.announced));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(*outcome, row.outcome);
    EXPECT_EQ(h.hub.requests_of("pull_changes").size(), row.pulls);
    if (row.pulls == 1) {
      EXPECT_EQ(h.hub.requests_of("pull_changes")[0]["payload"]["since"], 12);
    }
  }
}

TEST(AnnouncedTables, BlockedTableStaysAnnouncedAndLinkLossKeepsEverything) {
  Harness h(Peer::InProcess);
  h.start();
  ASSERT_EQ(outcome_of(h.io().run(h.engine().connect())), kOk);
  // Blocks the table directly, without a stored conflict, since only the block matters here.
  SyncEngineInternals::status(h.engine()).block_table("thread");
  SyncEngineInternals::defer_notify(h.engine(), "thread", 4);
  SyncEngineInternals::defer_notify(h.engine(), "tag", 2);
  h.hub.add_page({"tag", {"id", "name"}, json::array(), 2, true, true, 2});
  ASSERT_EQ(outcome_of(h.io().run(h.engine().pull_deferred_notifies())), kOk);
  // "tag" was pulled and is no longer deferred. "thread" keeps its announced 4, so the notify is
  // not lost while the table is blocked.
  EXPECT_EQ(SyncEngineInternals::deferred_notifies(h.engine()),
            (vemo_sync_core::DeferredNotifies{{"thread", 4}}));
  EXPECT_EQ(h.synced_version("tag"), 2);

  // "tag" is at 2 and now announced at 5, so there is a pull to attempt when the link turns out to
  // be dead.
  SyncEngineInternals::defer_notify(h.engine(), "tag", 5);
  h.scripted().end_link();
  EXPECT_EQ(outcome_of(h.io().run(h.engine().pull_deferred_notifies())),
            failed(SyncError::connection_closed()));
  // The failed attempt removes nothing: 5 for "tag" waits for the next link, and the blocked
  // "thread" still has its 4.
  EXPECT_EQ(SyncEngineInternals::deferred_notifies(h.engine()),
            (vemo_sync_core::DeferredNotifies{{"tag", 5}, {"thread", 4}}));
}

}  // namespace
