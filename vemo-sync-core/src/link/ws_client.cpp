/*
 * Builds the hub URL, with the token in its query, and keeps one current connection that can be
 * replaced. Connecting composes the URL, dials it and wraps the result in a client, which keeps
 * the URL because reconnecting dials it again. The other operations work on their own shared
 * pointer to the connection, taken under the mutex, so a swap during a wait cannot destroy the
 * object they use. The token argument is wiped once it is in the URL, and the stored URL when the
 * client is destroyed.
 */
#include "vemo-sync-core/src/link/ws_client.hpp"

#include <sodium.h>

#include "vemo-sync-core/src/base/logging.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vemo_sync_core::ws_client";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before kHex. A '/'
  // (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

// Adds a missing root slash and, given a token, a token parameter ahead of the fragment. For
// example, "host?x=1#f" with token "a+b" becomes "host/?x=1&token=a%2Bb#f".
std::string build_hub_url(std::string_view url, std::optional<std::string_view> token) {
  std::size_t start = 0;
  if (url.starts_with("wss://")) {
    start = 6;
  } else if (url.starts_with("ws://")) {
    start = 5;
  }
  // The path goes right after the authority, so that a query or fragment stays intact.
  std::string out(url);
  // Searching from start skips the scheme's own slashes, which would otherwise be taken for the
  // path.
  const auto end = out.find_first_of("/?#", start);
  if (end == std::string::npos) {
    out += '/';
  } else if (out[end] != '/') {
    out.insert(end, 1, '/');
  }
  if (!token) return out;

  // The parameter joins the query, which ends where a fragment begins.
  const auto hash = out.find('#');
  // With no '#', hash is npos and the view covers the whole string. A '?' inside the fragment must
  // not count as a query. The view points into out, so it is read before out changes.
  const std::string_view before_fragment = std::string_view(out).substr(0, hash);
  // Room for the longest encoding up front: a growing buffer would free partial copies
  // of the token unzeroed.
  std::string param;
  // One byte for the separator, six for "token=", three per token byte: "a+b" reserves 16 and uses
  // 12.
  param.reserve(1 + 6 + 3 * token->size());
  param += before_fragment.find('?') == std::string_view::npos ? '?' : '&';
  param += "token=";
  append_percent_encoded(param, *token);
  if (hash == std::string::npos) {
    out += param;
  } else {
    out.insert(hash, param);
  }
  // Unlike a plain memset before destruction, this wipe is not optimised away.
  sodium_memzero(param.data(), param.size());
  return out;
}

asio::awaitable<Result<std::shared_ptr<WsClient>>> WsClient::connect(std::string device_id,
                                                                     std::string url) {
  // Named arguments: g++ 12 frees temporaries inside a co_await expression too early.
  std::optional<std::string> no_token;
  WsClientConfig config;
  auto result = co_await connect_with_config(std::move(device_id), std::move(url),
                                             std::move(no_token), std::move(config));
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<WsClient>>> WsClient::connect_with_token(
    std::string device_id, std::string url, std::optional<std::string> token) {
  WsClientConfig config;
  auto result = co_await connect_with_config(std::move(device_id), std::move(url),
                                             std::move(token), std::move(config));
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<WsClient>>> WsClient::connect_with_config(
    std::string device_id, std::string url, std::optional<std::string> token,
    WsClientConfig config) {
  std::string final_url = build_hub_url(url, token);
  // Wiped before the dial suspends, since final_url now carries the token; that string is wiped
  // below on failure, or by the client's destructor on success.
  if (token) sodium_memzero(token->data(), token->size());
  auto connection = co_await Connection::open(final_url, config);
  if (!connection) {
    sodium_memzero(final_url.data(), final_url.size());
    co_return fail(connection.error());
  }
  co_return std::make_shared<WsClient>(std::move(device_id), std::move(final_url),
                                       std::move(config), std::move(*connection));
}

WsClient::WsClient(std::string device_id, std::string url, WsClientConfig config,
                   std::shared_ptr<Connection> connection)
    : device_id_(std::move(device_id)),
      url_(std::move(url)),
      config_(std::move(config)),
      current_(std::move(connection)) {}

WsClient::~WsClient() { sodium_memzero(url_.data(), url_.size()); }

// The lock covers only the pointer copy, so no caller holds mu_ across a co_await.
std::shared_ptr<Connection> WsClient::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Success means the message was queued for the link, not that it was sent.
asio::awaitable<Result<void>> WsClient::send(nlohmann::json message) {
  const auto connection = current();
  if (!connection->is_connected()) {
    logging::warn(kTarget, "transport.send: not connected, returning ConnectionClosed");
    co_return fail(SyncError::connection_closed());
  }
  // The link can end after the check above, so a refused enqueue is reported as the same closed
  // connection.
  if (auto queued = connection->enqueue(std::move(message)); !queued) {
    logging::warn(kTarget, "transport.send: channel closed, returning ConnectionClosed");
    co_return fail(SyncError::connection_closed());
  }
  co_return Result<void>{};
}

// A connection that is down gives an empty optional, which is a success and not an error; callers
// must test for both.
asio::awaitable<Result<std::optional<HubMessage>>> WsClient::recv() {
  const auto connection = current();
  if (!connection->is_connected()) {
    logging::warn(kTarget, "transport.recv: not connected, returning None");
    co_return std::optional<HubMessage>{};
  }
  co_return co_await connection->next_incoming();
}

asio::awaitable<Result<void>> WsClient::close() {
  const auto connection = current();
  connection->signal_shutdown();
  // Marked at once, so that later sends and receives are refused without waiting for the link task
  // to act on the signal.
  connection->mark_disconnected();
  co_return Result<void>{};
}

bool WsClient::is_connected() const { return current()->is_connected(); }

// Shuts the old connection before dialling. If the dial fails, current_ still holds that old
// connection, so it does not become null.
asio::awaitable<Result<void>> WsClient::reconnect() {
  co_await current()->shut();
  auto fresh = co_await Connection::open(url_, config_);
  if (!fresh) co_return fail(fresh.error());
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mu_);
    // The old pointer moves to a variable outside this block, so if it is the last reference, the
    // connection is destroyed after mu_ is released.
    old = std::exchange(current_, std::move(*fresh));
  }
  co_return Result<void>{};
}

}  // namespace vemo_sync_core
