// What the connection handle and the per-stream link task share, without Beast: the
// shared state, the notifiers, the dial target and the start functions, defined once per
// stream type (ws_connection_ws.cpp, ws_connection_wss.cpp). Internal to the link layer.
#pragma once

#include <sodium.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/link/ws_connection.hpp"

namespace vemo_sync_core {
namespace ws_detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::string_view kTarget = "vemo_sync_core::ws_connection";
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A one-permit notifier: a signal given while nobody waits is kept (one at most) and
// seen by the next wait. Safe to signal from any thread.
using Notifier = asio::experimental::concurrent_channel<void(error_code)>;
inline void notify(Notifier& n) { n.try_send(error_code{}); }

using Strand = asio::strand<asio::any_io_executor>;

// Where a link is dialled. Passed by reference while dialling, so that the token in the
// query exists once; that one copy is zeroed on drop.
struct Target {
  bool tls = false;
  std::string host;         // without brackets, for resolving and certificate checks
  std::string port;         // decimal
  std::string host_header;  // the authority as written (without user info)
  std::string path;         // path and query (may carry the token); the fragment is never sent

  ~Target() { sodium_memzero(path.data(), path.size()); }
};

inline bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

inline std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ws_detail

struct Connection::Shared {
  explicit Shared(const boost::asio::any_io_executor& ex)
      : wake(ex, 1), incoming_ready(ex, 1), recv_turn(ex, 1), done(ex, 1) {}

  std::atomic<bool> connected{true};
  // The stored shutdown signal; consumed by the task when it acts on it.
  std::atomic<bool> shutdown_requested{false};
  // Wakes the task: something may be ready among its four event sources.
  ws_detail::Notifier wake;

  std::mutex out_mu;
  std::deque<nlohmann::json> outgoing;  // guarded by out_mu
  bool outgoing_closed = false;         // guarded by out_mu; set when the task ends
  bool senders_gone = false;            // guarded by out_mu; set when the Connection goes

  std::mutex in_mu;
  std::deque<HubMessage> incoming;  // guarded by in_mu
  bool incoming_ended = false;      // guarded by in_mu; set when the task ends
  bool receivers_gone = false;      // guarded by in_mu; set when the Connection goes
  ws_detail::Notifier incoming_ready;
  // The readers' turn: holding the turn is having the channel's one slot filled.
  ws_detail::Notifier recv_turn;

  std::atomic<bool> finished{false};
  ws_detail::Notifier done;  // signalled once when the task has ended
};

struct Connection::TaskHandle {
  std::function<void()> abort;
};

namespace ws_detail {

using Shared = Connection::Shared;

// Dial `target` (kept alive by the caller until the wait ends) and start its task;
// defined once per stream type.
asio::awaitable<Result<std::unique_ptr<Connection::TaskHandle>>> start_plain_link(
    Strand strand, std::shared_ptr<Shared> shared, const Target& target, ConnectionConfig config);
asio::awaitable<Result<std::unique_ptr<Connection::TaskHandle>>> start_tls_link(
    Strand strand, std::shared_ptr<Shared> shared, const Target& target, ConnectionConfig config,
    std::shared_ptr<ssl::context> tls);

}  // namespace ws_detail
}  // namespace vemo_sync_core
