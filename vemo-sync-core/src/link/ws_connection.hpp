// One open WebSocket link to the hub.
//
// The socket belongs to a background task on the asynchronous runtime. Everybody else
// reaches the link through the Connection: an unbounded outgoing queue (send never waits
// for the socket), a bounded incoming queue of parsed hub messages (the task never waits
// for a reader; a hub that fills it loses the link), a shutdown signal and an atomic
// connected flag. The task keeps the
// link alive with its own "ping" messages and ends the link when a pong does not come
// back in time. A Connection is never reopened: a new link is a new Connection.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

// Limits of every link, in both directions of the socket.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// How long the task tries to deliver its close frame before it gives up.
inline constexpr std::chrono::milliseconds kCloseFrameLimit{1000};
// How long Connection::shut waits for the task before it aborts it.
inline constexpr std::chrono::milliseconds kShutJoinLimit{2000};
// Received messages nobody has taken yet, at most. One request is in flight at a time, so
// a reading client holds a handful; only a link whose reader went away or a hub that
// floods it gets near this, and the link is closed rather than the memory spent.
inline constexpr std::size_t kMaxIncomingMessages = 4096;

// How a link is dialled and kept alive. The defaults are the production values; tests
// shorten the intervals.
struct ConnectionConfig {
  // Period of the task's tick; the first tick (and so the first ping) is immediate.
  std::chrono::milliseconds ping_interval{30000};
  // A ping whose pong has not come back after this long ends the link at the next tick.
  std::chrono::milliseconds pong_timeout{10000};
  // Covers name resolution, TCP connect, TLS handshake and the upgrade request.
  std::chrono::milliseconds dial_timeout{10000};
  // One or more PEM certificates trusted for "wss" beside the system's CA store (Debian
  // ca-certificates). Empty in production; tests put their own CA here.
  std::string extra_ca_pem;
  // Unread received messages at which the link is closed (see kMaxIncomingMessages).
  std::size_t max_incoming_messages = kMaxIncomingMessages;
};

class Connection {
 public:
  // Dials `url` ("ws://" or "wss://"; a "wss" peer is verified against the system CA
  // store and `config.extra_ca_pem`, with SNI and host-name checks) and starts the task.
  // Failures: SyncError::WebSocket with "Connection timed out" when the dial time-out
  // passes, otherwise "Failed to connect: <reason>". The task runs on a strand of the
  // calling coroutine's executor. `url` may carry the device token: it is read in place
  // (it must stay alive until the wait ends), and the link keeps no copy of it after the
  // dial.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(
      const std::string& url, ConnectionConfig config);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Gives the shutdown signal and aborts the task at once, without waiting for it.
  ~Connection();

  // True from creation until the link is shut or the task ends; false for good after.
  bool is_connected() const;
  // Clears the connected flag; answers whether it was set.
  bool mark_disconnected();

  // Puts one complete client message at the end of the outgoing queue. Never waits.
  // Fails with ConnectionClosed when the task has ended (the queue is closed).
  [[nodiscard]] Result<void> enqueue(nlohmann::json message);

  // The next hub message in arrival order, waiting until one comes; none once the task
  // has ended and everything queued before that has been taken. Callers take turns: one
  // waits on the queue at a time, the others wait for their turn. A wait that is
  // abandoned (cancelled) takes nothing off the queue.
  [[nodiscard]] boost::asio::awaitable<std::optional<HubMessage>> next_incoming();

  // Asks the task to send a close frame and end. A signal given while the task is busy
  // is kept and acted on at its next wait.
  void signal_shutdown();

  // Signal, clear the connected flag, then wait at most kShutJoinLimit for the task to
  // end and abort it if it has not. Returns at once when the task was already taken.
  [[nodiscard]] boost::asio::awaitable<void> shut();

  struct Shared;  // State shared between this handle and the task (defined in the .cpp).
  struct TaskHandle;

  // Used by open(); not for callers.
  Connection(std::shared_ptr<Shared> shared, std::unique_ptr<TaskHandle> task);

 private:
  std::shared_ptr<Shared> shared_;
  mutable std::mutex task_mu_;
  std::unique_ptr<TaskHandle> task_;  // guarded by task_mu_; taken by shut and ~Connection
};

}  // namespace vemo_sync_core
