/*
 * Keeps one sync run going until its shutdown: supervise() repeats preparation of the local
 * database, connect(), a tick loop that watches the link, shut_down() and a back-off. The engine's
 * state changes arrive separately through the callback from state_callback(), and both sides meet
 * in an Attempt made anew for each pass. RefusalWatch notes there why the hub turned the device
 * away, and the callback turns that into status text. A failed preparation or connection comes
 * back as display text and ends in an "offline" report. SupervisorHandle marks the end of the
 * task, which the next run awaits before its own first step.
 */
#include "src/vemo/sync_supervisor.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <exception>
#include <expected>
#include <limits>
#include <type_traits>
#include <utility>

#include "src/diagnostics/event.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/sync_data.hpp"
#include "src/vemo/sync_tables.hpp"
#include "src/vemo/sync_transport.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using diagnostics::Fields;
using diagnostics::Level;
using vemo_sync_core::ErrorCode;
using vemo_sync_core::fail;
using vemo_sync_core::HubMessage;
using vemo_sync_core::Result;
using vemo_sync_core::SyncError;
using vemo_sync_core::SyncState;
using vemo_sync_core::SyncTransport;
using vemo_sync_core::VemoSync;

// How the hub last answered this device's authentication on the current connection.
enum Refusal : int { kNoRefusal = 0, kAuthRefused = 1, kDeviceRevoked = 2 };

// What one connection attempt shares with the engine's state callback (runner's task).
struct Attempt {
  // The reporter is taken by value, but its copies share one status record and one shutdown
  // receiver's origin, so the callback's reports are dropped after a shutdown just like the
  // supervisor's own.
  explicit Attempt(Reporter r) : reporter(std::move(r)) {}
  Reporter reporter;
  // Set when a cycle completed on this connection ("syncing" then "idle").
  std::atomic<bool> synced{false};
  // Holds a Refusal value; the latest answer from the hub wins. Atomic, like synced, because the
  // engine's side writes it while other tasks may read it.
  std::atomic<int> refusal{kNoRefusal};
};

// Passes everything through to the paced transport and notes whether the hub refused this
// device, so the status can say so instead of a generic "sync failed".
class RefusalWatch final : public SyncTransport {
 public:
  RefusalWatch(std::shared_ptr<SyncTransport> inner, std::shared_ptr<Attempt> attempt)
      : inner_(std::move(inner)), attempt_(std::move(attempt)) {}

  asio::awaitable<Result<void>> send(nlohmann::json message) override {
    auto sending = inner_->send(std::move(message));
    auto sent = co_await std::move(sending);
    co_return sent;
  }
  // Only looks at messages that arrived; a receive error or an empty result passes through
  // untouched. The refusal is stored before the message is handed on, so it is already in place
  // when the engine reacts to that message and reports its error state.
  asio::awaitable<Result<std::optional<HubMessage>>> recv() override {
    auto receiving = inner_->recv();
    auto got = co_await std::move(receiving);
    if (got && *got) {
      if (const auto* error = (*got)->get_if<HubMessage::Error>()) {
        if (error->payload.code == ErrorCode::DeviceRevoked) {
          attempt_->refusal.store(kDeviceRevoked);
        } else if (error->payload.code == ErrorCode::AuthFailed) {
          attempt_->refusal.store(kAuthRefused);
        }
      } else if (const auto* auth = (*got)->get_if<HubMessage::AuthResult>()) {
        // A successful authentication clears an earlier refusal, so a later failure on the same
        // connection reads "sync failed" again. Error messages with other codes leave the note as
        // it is.
        attempt_->refusal.store(auth->payload.ok ? kNoRefusal : kAuthRefused);
      }
    }
    co_return got;
  }
  asio::awaitable<Result<void>> close() override {
    auto closing = inner_->close();
    auto closed = co_await std::move(closing);
    co_return closed;
  }
  bool is_connected() const override { return inner_->is_connected(); }

 private:
  const std::shared_ptr<SyncTransport> inner_;
  const std::shared_ptr<Attempt> attempt_;
};

// A connected client and the transport it talks through (the outermost layer).
struct Connected {
  // Optional because the client is put in place only after the asynchronous build has succeeded.
  std::optional<VemoSync> client;
  std::shared_ptr<SyncTransport> transport;
};
using ConnectOutcome = std::expected<Connected, std::string>;

// Runs `step()` on the runtime's blocking pool (in place without a runtime) and answers
// its result, or `on_fault(text)` when the pool job ended through a fault. The step stays
// in the caller's frame; the pool job holds only a pointer to it.
template <class Step, class OnFault>
asio::awaitable<std::invoke_result_t<Step&>> blocking_step(app_lib::Runtime* runtime, Step& step,
                                                           OnFault on_fault) {
  // The step runs directly on the caller's executor here, and an exception it throws reaches the
  // awaiting caller instead of going through on_fault.
  if (runtime == nullptr) co_return step();
  // Capturing a pointer keeps the job small and copyable and lets the step change its caller's
  // variables. It requires the caller to keep the step alive until this awaitable has completed.
  auto job = [p = &step]() { return (*p)(); };
  auto pending = app_lib::run_blocking(*runtime, job);
  auto done = co_await std::move(pending);
  if (!done) co_return on_fault(done.error().text);
  co_return std::move(*done);
}

// The timer lives in this coroutine's frame, so the wait can be one branch of a || race: when
// another branch wins, cancellation ends the wait early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<SyncTransport>>> dial_websocket(
    std::string url, std::string token, vemo_sync_core::WsClientConfig config) {
  // Copied before the token is moved into the query on the next line; in the opposite order the
  // device id would be taken from a moved-from string.
  std::string device_id = token;
  std::optional<std::string> query(std::move(token));
  auto dialing = vemo_sync_core::WsClient::connect_with_config(
      std::move(device_id), std::move(url), std::move(query), std::move(config));
  auto link = co_await std::move(dialing);
  if (!link) co_return fail(std::move(link.error()));
  co_return std::shared_ptr<SyncTransport>(std::move(*link));
}

void log_event(Level level, std::string_view name, Fields fields) {
  diagnostics::event(level, name, std::move(fields));
}

// A local copy without a thread or a message is about to receive the whole mailbox: the
// statistics' triggers would add every pulled row to the counts one by one, so the counts
// wait for the end of that first sync and are made once after it. A wait left by a run
// that stopped before its first cycle ended goes on. Whether this can be done is not an
// error of the sync: the counts are made when a read needs them.
bool defer_counts_for_first_sync(vemo_sync_core::SyncDb& db) {
  // Asked before the emptiness check, because an interrupted first sync may already have stored
  // rows. Judged by its tables alone, such a copy would look like an established one and the wait
  // would be lost.
  auto waiting = local_mail::stats::deferred(db);
  if (waiting && *waiting) return true;
  auto any = db.query_one_values(
      "SELECT EXISTS (SELECT 1 FROM thread) OR EXISTS (SELECT 1 FROM message)", {});
  // A failed query, a missing row or a value that is not the integer 0 counts as "not empty", so
  // in doubt the counts are not deferred.
  if (!any || !*any || (*any)->empty()) return false;
  const auto* n = (**any)[0].as_integer();
  if (n == nullptr || *n != 0) return false;
  return local_mail::stats::defer_counts(db).has_value();
}

// Checks the owner of the local copy and creates the mail tables, once per run.
std::optional<std::string> prepare(vemo_sync_core::SyncDb& db, const SyncTarget& target,
                                   bool& prepared, bool& counts_deferred) {
  // The flags belong to supervise() and outlive a single pass. After a success, reconnects skip
  // all of this, and counts_deferred keeps whatever the tick loop has made of it since.
  if (prepared) return std::nullopt;
  // The owner check comes before the tables are created, so a reset cannot undo the creation.
  // prepared is set only when both succeed; after a failure the next pass runs both again.
  AppResult<void> done = reset_if_new_owner(db, target.server_id, target.device_id);
  if (done) done = create_sync_tables(db);
  if (done) {
    prepared = true;
    counts_deferred = defer_counts_for_first_sync(db);
    return std::nullopt;
  }
  Fields fields = Fields::error_kind({}, done.error());
  fields.phase = diagnostics::token("prepare");
  log_event(Level::Warn, "sync.connect_failed", std::move(fields));
  return "preparing the local copy failed: " + done.error().to_string();
}

// The engine's state changes as the interface sees them.
vemo_sync_core::StateCallback state_callback(std::shared_ptr<Attempt> attempt) {
  // The callback holds a shared pointer to the Attempt, so it stays valid even if the engine calls
  // it after supervise() has moved on to a new pass.
  return [attempt](SyncState state) {
    switch (state) {
      case SyncState::Disconnected:
      // Not reported, since supervise() announces "connecting" itself and reports "offline"
      // together with a reason.
      case SyncState::Connecting:
        return;
      case SyncState::Syncing:
        attempt->reporter.phase(SyncPhase::Syncing, std::nullopt);
        return;
      case SyncState::Idle:
        // phase() answers the phase before this report, so only an idle that directly follows
        // syncing counts as a completed cycle. A dropped report answers none, which does not equal
        // Syncing, and leaves synced unset.
        if (attempt->reporter.phase(SyncPhase::Idle, std::nullopt) == SyncPhase::Syncing) {
          attempt->synced.store(true);
        }
        return;
      case SyncState::Error: {
        Fields fields;
        fields.phase = diagnostics::token("cycle");
        log_event(Level::Error, "sync.failed", std::move(fields));
        std::string text = "sync failed";
        switch (attempt->refusal.load()) {
          case kDeviceRevoked:
            text = kDeviceRevokedText;
            break;
          case kAuthRefused:
            text = kAuthFailedText;
            break;
          default:
            break;
        }
        // This text stays in the status record, and supervise() reads it back when it notices the
        // lost connection, so "device revoked" is not replaced by "connection lost".
        attempt->reporter.phase(SyncPhase::Offline, std::move(text));
        return;
      }
    }
  };
}

// Dials the hub and assembles, initialises and starts a client around the link.
asio::awaitable<ConnectOutcome> connect(const SupervisorEnv& env, const SyncTarget& target,
                                        std::shared_ptr<Attempt> attempt) {
  const HubDialer dial = env.dial ? env.dial : websocket_dialer();
  std::string url = target.hub_url;
  // The link's query carries the device id, whereas the secret device token goes only to the
  // client builder below.
  std::string token = target.device_id;
  auto dialing = dial(std::move(url), std::move(token));
  auto link = co_await std::move(dialing);
  if (!link) {
    std::string text = link.error().to_string();
    Fields fields = Fields::error_kind({}, link.error());
    fields = Fields::with_code(std::move(fields), socket_error_code(text));
    fields.status = http_status(text);
    fields.phase = diagnostics::token("socket");
    log_event(Level::Warn, "sync.connect_failed", std::move(fields));
    co_return std::unexpected(std::move(text));
  }

  BlockingPost post = env.post;
  // Without a pool the job runs immediately on the calling thread.
  if (!post) post = [](std::move_only_function<void()> job) { job(); };
  auto paced = std::make_shared<PacedTransport>(std::move(*link), hub_tags_watch(env.db, post));
  // RefusalWatch is the outermost layer, around the pacing layer and the link. The client and the
  // supervisor share this same object, so is_connected() and close() act on the link the client
  // uses.
  auto transport = std::make_shared<RefusalWatch>(std::move(paced), attempt);

  auto builder = vemo_sync_core::VemoSyncBuilder()
                     .database(env.db)
                     .device_id(target.device_id)
                     .token(target.device_token)
                     .transport(transport)
                     .config(supervisor_sync_config())
                     .on_state_change(state_callback(attempt))
                     .runner_timing(env.runner_timing);
  std::vector<vemo_sync_core::TableConfig> tables = synced_table_configs();
  for (auto& table : tables) builder = std::move(builder).table(std::move(table));
  auto building = std::move(builder).build();
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(step_failed("build", built.error()));

  Connected connected;
  connected.client.emplace(std::move(*built));
  connected.transport = transport;
  // Points into the local object, so it is valid only until the return below hands the client
  // over; init and start are both finished by then.
  VemoSync* client = &*connected.client;
  auto init = [client]() -> Result<void> { return client->init(); };
  auto fault = [](const std::string& text) -> Result<void> { return fail(SyncError::app(text)); };
  auto initialising = blocking_step(env.runtime, init, fault);
  auto ready = co_await std::move(initialising);
  // start() is reached only after a successful init. On a failure the client and transport are
  // released with this frame and only the text goes back.
  if (!ready) co_return std::unexpected(step_failed("init", ready.error()));
  co_await client->start();
  co_return connected;
}

// Stops the runner, closes the link and gives a cycle still running a moment to end.
asio::awaitable<void> shut_down(VemoSync& client, SyncTransport& transport,
                                const SupervisorTiming& timing) {
  // The runner is stopped before the link closes. The polling after that leaves as soon as no
  // cycle is running and gives up after cycle_polls rounds, so a stuck cycle delays the teardown
  // but cannot block it for good.
  co_await client.stop();
  auto closing = transport.close();
  auto closed = co_await std::move(closing);
  (void)closed;
  for (int i = 0; i < timing.cycle_polls && client.state() == SyncState::Syncing; ++i) {
    co_await sleep_for(timing.cycle_poll);
  }
}

}  // namespace

HubDialer websocket_dialer(vemo_sync_core::ConnectionConfig config) {
  return [config](std::string url, std::string token) {
    return dial_websocket(std::move(url), std::move(token), config);
  };
}

SupervisorHandle::SupervisorHandle() = default;

void SupervisorHandle::finish() {
  {
    std::lock_guard lock(mu_);
    // The task body's exit guard and the spawner's completion handler both call this; the second
    // call returns here and sends nothing.
    if (finished_) return;
    finished_ = true;
  }
  // Two kinds of waiter are woken: threads blocked in wait_finished() through the condition
  // variable, and coroutines in join() through the sender. Both signals follow the flag and are
  // sent without holding the lock.
  cv_.notify_all();
  done_.send(true);
}

bool SupervisorHandle::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool SupervisorHandle::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait and after each wake-up, so an earlier finish()
  // is not missed and a spurious wake-up does not end the wait.
  return cv_.wait_for(lock, limit, [this] { return finished_; });
}

asio::awaitable<void> SupervisorHandle::join() {
  // The value is tested before the first wait, so a task that has already ended lets join()
  // complete without waiting for another change.
  ShutdownReceiver done = done_.subscribe();
  while (!done.value()) co_await done.changed();
}

vemo_sync_core::SyncConfig supervisor_sync_config() {
  vemo_sync_core::SyncConfig config;
  config.push_batch_size = 50;
  config.max_push_payload_bytes = 1048576;
  config.pull_page_limit = 1000;
  config.sync_interval_secs = 60;
  config.min_sync_gap_secs = 0;
  config.max_reconnect_attempts = 5;
  config.request_timeout_secs = 30;
  return config;
}

std::chrono::seconds backoff_delay(std::uint32_t attempts) {
  // The cap keeps the shift within 64 bits however high the counter climbs. For example, 3
  // attempts give 8 s, 8 give 256 s, and 9 would give 512 s and are cut to 300 s.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts, 16);
  return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{1} << exponent, 300));
}

std::optional<std::uint64_t> http_status(std::string_view text) {
  // The WebSocket client writes a declined upgrade as "... (HTTP 401 Unauthorized)"; the
  // form "HTTP error: 401" is read as well.
  for (std::string_view marker : {std::string_view("(HTTP "), std::string_view("HTTP error: ")}) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + marker.size());
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      const auto d = static_cast<std::uint64_t>(rest[digits] - '0');
      // Tests whether value * 10 + d would exceed the type's maximum before computing it. The
      // remaining digits are still consumed, but the number is then rejected whatever it wrapped
      // to.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++digits;
    }
    // "(HTTP 401 Unauthorized)" yields 401. With "(HTTP 99)" the range test fails and the search
    // goes on with the other marker. Only the first occurrence of each marker is looked at.
    if (digits > 0 && !overflow && value >= 100 && value <= 599) return value;
  }
  return std::nullopt;
}

std::string socket_error_code(std::string_view text) {
  // The tests run from specific to general and the first match wins. "TLS error: bad certificate"
  // gives "tls_certificate" although it also matches the next group, and "TLS handshake timed out"
  // gives "tls", not "timed_out".
  if (http_status(text)) return "http";
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has_any = [&lower](std::initializer_list<std::string_view> needles) {
    for (auto needle : needles) {
      if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  if (has_any({"certificate"})) return "tls_certificate";
  if (has_any({"tls error", "tls handshake", "received fatal alert", "peer is incompatible",
               "peer misbehaved", "received corrupt message", "cannot decrypt", "ssl routines",
               "wrong version number"})) {
    return "tls";
  }
  if (has_any({"connection refused", "actively refused"})) return "connection_refused";
  if (has_any({"timed out", "timeout", "did not properly respond"})) return "timed_out";
  if (has_any({"host not found", "failed to lookup", "dns error", "name or service not known",
               "no address associated", "service not found"})) {
    return "dns";
  }
  if (has_any({"connection reset"})) return "connection_reset";
  return "other";
}

std::string step_failed(std::string_view step, const SyncError& error) {
  Fields fields = Fields::error_kind({}, error);
  fields.phase = diagnostics::token(step);
  log_event(Level::Warn, "sync.connect_failed", std::move(fields));
  return error.to_string();
}

asio::awaitable<void> supervise(SupervisorStart start, SupervisorEnv env,
                                std::shared_ptr<SupervisorHandle> self) {
  // The handle reports finished however the body ends, its frame destroyed included.
  struct FinishOnExit {
    // Being the first local of the body, the guard is destroyed after the other locals, the client
    // and its transport included. A following run that awaits join() therefore starts only when
    // these are gone.
    std::shared_ptr<SupervisorHandle> handle;
    ~FinishOnExit() {
      if (handle) handle->finish();
    }
  } finish_on_exit{std::move(self)};

  // Waiting for the previous run keeps two supervisors from working on the same database at once.
  // Dropping the pointer afterwards frees the old handle instead of holding it for the whole run.
  if (auto previous = std::dynamic_pointer_cast<SupervisorHandle>(start.previous)) {
    co_await previous->join();
  }
  start.previous.reset();

  Reporter& reporter = start.reporter;
  ShutdownReceiver& shutdown = start.shutdown;
  vemo_sync_core::Notifier& requests = *start.requests;
  const SupervisorTiming& timing = env.timing;
  std::uint32_t attempts = 0;
  bool prepared = false;
  bool counts_deferred = false;  // the statistics' counts await the end of a first sync

  for (;;) {
    if (shutdown.value()) co_return;
    // Reporting without an error also clears the text of the previous pass, so a stale message
    // cannot be taken later as the reason for losing the new connection.
    reporter.phase(SyncPhase::Connecting, std::nullopt);
    auto attempt = std::make_shared<Attempt>(reporter);

    auto preparation = [&]() -> std::optional<std::string> {
      return prepare(*env.db, start.target, prepared, counts_deferred);
    };
    auto prepare_fault = [](const std::string& text) -> std::optional<std::string> {
      return "preparing the local copy failed: " + text;
    };
    auto preparing = blocking_step(env.runtime, preparation, prepare_fault);
    std::optional<std::string> failure = co_await std::move(preparing);

    if (!failure) {
      auto connecting = connect(env, start.target, attempt);
      auto stopping = shutdown.changed();
      auto racing = std::move(connecting) || std::move(stopping);
      auto raced = co_await std::move(racing);
      // Index 1 means the shutdown won the race. The connection attempt has been cancelled, and no
      // "offline" is reported because the run is over.
      if (raced.index() == 1) co_return;
      ConnectOutcome outcome = std::get<0>(std::move(raced));
      if (!outcome) {
        failure = std::move(outcome.error());
      } else {
        // Connected: a tick at once and then every period, until shutdown or a lost link.
        VemoSync& client = *outcome->client;
        SyncTransport& transport = *outcome->transport;
        DataWatch watch(env.emit_data, env.schedule_indexer);
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Set to the present so that the first wait expires at once.
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
          if (shutdown.value()) {
            co_await shut_down(client, transport, timing);
            co_return;
          }
          tick.expires_at(next_tick);
          // Tells whether the wait consumed a request, which can happen even when another branch
          // wins the race. Relying on the index alone would lose that request.
          bool request_taken = false;
          auto w_shutdown = shutdown.changed();
          auto w_request = requests.wait(&request_taken);
          auto w_tick = tick.async_wait(asio::use_awaitable);
          auto first_two = std::move(w_shutdown) || std::move(w_request);
          // The nested || flattens its results, so index 0 is the shutdown, 1 a request and 2 the
          // tick.
          auto any = std::move(first_two) || std::move(w_tick);
          auto woke = co_await std::move(any);
          if (woke.index() == 0 || shutdown.value()) {
            co_await shut_down(client, transport, timing);
            co_return;
          }
          if (request_taken) client.request_sync();
          // next_tick is left alone, so frequent requests cannot push the liveness check further
          // back.
          if (woke.index() == 1) continue;

          // Advances from the planned time, not from now, so the time spent in a check does not
          // add up as drift.
          next_tick += timing.tick;
          auto look = [&]() -> bool {
            watch.check(*env.db);
            if (counts_deferred && attempt->synced.load()) {
              // The flag is cleared only when the counts were made; after a failure the next tick
              // tries again, on a later connection if need be. Capturing by reference is sound
              // because this frame is suspended until the step ends.
              counts_deferred = !local_mail::stats::resume_counts(*env.db).has_value();
            }
            return true;
          };
          auto looking = blocking_step(env.runtime, look, [](const std::string&) { return false; });
          (void)co_await std::move(looking);
          if (client.is_running() && transport.is_connected()) continue;

          co_await shut_down(client, transport, timing);
          // Read after the teardown, so a cycle that completes while the connection is being
          // closed still counts as a success.
          const bool synced = attempt->synced.load();
          // Only a completed cycle resets the back-off. A hub that accepts the link but never lets
          // a sync finish is retried at growing intervals.
          if (synced) attempts = 0;
          std::string text = reporter.error().value_or("connection lost");
          Fields fields;
          fields.outcome = diagnostics::token(synced ? "synced_before" : "no_sync_yet");
          log_event(Level::Warn, "sync.connection_lost", std::move(fields));
          reporter.phase(SyncPhase::Offline, std::move(text));
          break;
        }
      }
    }
    if (failure) reporter.phase(SyncPhase::Offline, std::move(*failure));

    // Back-off: a request retries at once (and starts the delays over), shutdown ends it.
    const std::chrono::seconds delay = backoff_delay(attempts);
    // The delay is taken before the increment, so failures in a row wait 1, 2, 4 s and so on. The
    // limit test stops the counter from wrapping to 0, which would restart the short delays.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    bool request_taken = false;
    auto w_sleep = timing.backoff_sleep
                       ? timing.backoff_sleep(delay)
                       : sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    auto w_request = requests.wait(&request_taken);
    auto w_shutdown = shutdown.changed();
    auto first_two = std::move(w_sleep) || std::move(w_request);
    auto any = std::move(first_two) || std::move(w_shutdown);
    auto woke = co_await std::move(any);
    // Here the order is the sleep at 0, a request at 1 and the shutdown at 2.
    if (woke.index() == 2) co_return;
    if (woke.index() == 1 || request_taken) attempts = 0;
  }
}

SpawnSupervisor supervisor_spawner(asio::any_io_executor executor, SupervisorEnv env) {
  // One shared, unchanging environment serves every start, and each supervisor receives its own
  // copy of it as a coroutine parameter.
  auto shared_env = std::make_shared<const SupervisorEnv>(std::move(env));
  return [executor, shared_env](SupervisorStart start) -> std::shared_ptr<SupervisorTask> {
    auto handle = std::make_shared<SupervisorHandle>();
    // The strand keeps the branches of the || races from running at the same time on a
    // multi-threaded executor. An exception that leaves the body ends in the completion handler,
    // which ignores it and marks the handle finished.
    asio::co_spawn(asio::make_strand(executor), supervise(std::move(start), *shared_env, handle),
                   [handle](std::exception_ptr) { handle->finish(); });
    return handle;
  };
}

}  // namespace vemo
