/*
 * Turns a ws or wss URL into a running link and implements the handle through which callers use
 * it. Opening parses the URL, builds a verifying TLS context when the scheme asks for one, and
 * lets the dial start a background task on its own strand. From then on handle and task meet only
 * in the shared state: callers change a queue or flag there and then wake the other side. Shutting
 * down asks the task to end and waits briefly, while destruction aborts it without waiting.
 */
#include "vemo-sync-core/src/link/ws_connection.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/base/redact.hpp"
#include "vemo-sync-core/src/link/link_shared.hpp"

namespace vemo_sync_core {
namespace {

using namespace ws_detail;

// Only `s` is folded to lower case, so `prefix` must already be lower case. The cast matters
// because std::tolower is undefined for negative char values.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::expected<Target, std::string> parse_url(std::string_view url) {
  Target t;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected("URL scheme not supported (expected ws or wss)");
  }
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // Built in place: the query may hold the token, and no temporary copy may be freed
  // unzeroed.
  const bool add_slash = path.empty() || path.front() != '/';
  t.path.reserve(path.size() + (add_slash ? 1 : 0));
  if (add_slash) t.path += '/';
  t.path += path;
  // User info before the last '@' is dropped, so it reaches neither the Host header nor the name
  // lookup.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  t.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is sought only after the closing bracket.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 host in URL");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid port in URL");
      port = after.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected("empty host in URL");
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    for (char c : port) {
      // Testing the value before each multiplication keeps it from overflowing: it never exceeds
      // 655359. A value such as 70000 passes the loop and is refused after it.
      if (c < '0' || c > '9' || value > 65535) return std::unexpected("invalid port in URL");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected("invalid port in URL");
    // Rebuilt from the number, so leading zeros vanish: "0080" becomes "80".
    t.port = std::to_string(value);
  }
  t.host = std::string(host);
  return t;
}

// Each step runs only while `ec` is clear, so the first failure is the one reported.
std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const ConnectionConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // Nothing older than TLS 1.2 is spoken.
  if (!ec && SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected("TLS setup failed: TLS 1.2 cannot be required");
  }
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec && !config.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(config.extra_ca_pem), ec);
  }
  if (ec) return std::unexpected("TLS setup failed: " + ec.message());
  return ctx;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(const std::string& url,
                                                                      ConnectionConfig config) {
  auto target = parse_url(url);
  if (!target) co_return fail(SyncError::websocket("Failed to connect: " + target.error()));
  const auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto shared = std::make_shared<Shared>(ex);

  // A placeholder, since a Result needs a value; whichever branch runs replaces it.
  Result<std::unique_ptr<TaskHandle>> task = fail(SyncError::connection_closed());
  try {
    if (target->tls) {
      auto tls = make_tls_context(config);
      if (!tls) co_return fail(SyncError::websocket("Failed to connect: " + tls.error()));
      task = co_await start_tls_link(strand, shared, *target, std::move(config), std::move(*tls));
    } else {
      task = co_await start_plain_link(strand, shared, *target, std::move(config));
    }
  } catch (const std::exception& e) {
    co_return fail(SyncError::websocket(fmt::format("Failed to connect: {}", e.what())));
  }
  // Passed on unchanged, because the dial has already worded its error.
  if (!task) co_return fail(task.error());
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug(kTarget, fmt::format("Connected to WebSocket at {}", redact::redacted(url)));
  }
  co_return std::make_shared<Connection>(std::move(shared), std::move(*task));
}

Connection::Connection(std::shared_ptr<Shared> shared, std::unique_ptr<TaskHandle> task)
    : shared_(std::move(shared)), task_(std::move(task)) {}

Connection::~Connection() {
  signal_shutdown();
  {
    std::lock_guard lock(shared_->out_mu);
    shared_->senders_gone = true;
  }
  {
    std::lock_guard lock(shared_->in_mu);
    shared_->receivers_gone = true;
  }
  // Null when shut() took the handle first; then there is nothing left to abort.
  std::unique_ptr<TaskHandle> task;
  {
    std::lock_guard lock(task_mu_);
    task = std::move(task_);
  }
  if (task) task->abort();
}

bool Connection::is_connected() const { return shared_->connected.load(); }

// The exchange is one atomic step, so of several racing callers only one is told the flag was set.
bool Connection::mark_disconnected() { return shared_->connected.exchange(false); }

Result<void> Connection::enqueue(nlohmann::json message) {
  {
    std::lock_guard lock(shared_->out_mu);
    // The task closes and clears the queue under this same lock, so no message can slip in behind
    // the clearing.
    if (shared_->outgoing_closed) return fail(SyncError::connection_closed());
    shared_->outgoing.push_back(std::move(message));
  }
  notify(shared_->wake);
  return {};
}

asio::awaitable<std::optional<HubMessage>> Connection::next_incoming() {
  // A copy of the pointer keeps the state alive if the Connection is destroyed during the wait.
  const std::shared_ptr<Shared> shared = shared_;
  // Sending into the channel takes the turn; receiving from it, in TurnRelease, frees it.
  auto [turn_ec] = co_await shared->recv_turn.async_send(error_code{}, kTuple);
  if (turn_ec) co_return std::nullopt;
  // Gives the turn to the next reader however this wait ends.
  struct TurnRelease {
    Notifier& turn;
    ~TurnRelease() {
      turn.try_receive([](error_code) {});
    }
  } release{shared->recv_turn};

  for (;;) {
    {
      std::lock_guard lock(shared->in_mu);
      // Looked at before the end flag, so messages left by a finished task are still delivered.
      if (!shared->incoming.empty()) {
        HubMessage message = std::move(shared->incoming.front());
        shared->incoming.pop_front();
        co_return message;
      }
      if (shared->incoming_ended) co_return std::nullopt;
    }
    // A wake-up only means something changed, so the loop checks the queue again. The lock is
    // released before this wait.
    auto [ec] = co_await shared->incoming_ready.async_receive(kTuple);
    if (ec) co_return std::nullopt;
  }
}

void Connection::signal_shutdown() {
  // Set before the wake-up, so the woken task finds the request.
  shared_->shutdown_requested.store(true);
  notify(shared_->wake);
}

asio::awaitable<void> Connection::shut() {
  signal_shutdown();
  mark_disconnected();
  std::unique_ptr<TaskHandle> task;
  {
    std::lock_guard lock(task_mu_);
    // Moved out under the lock, which is then released, so no mutex is held across the wait below.
    task = std::move(task_);
  }
  if (!task || shared_->finished.load()) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, kShutJoinLimit);
  auto outcome = co_await (shared_->done.async_receive(kTuple) || limit.async_wait(kTuple));
  // Index 0 means the task reported its end, index 1 that the timer won.
  if (outcome.index() == 1) task->abort();
}

}  // namespace vemo_sync_core
