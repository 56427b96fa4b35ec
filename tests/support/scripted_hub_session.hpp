// The hub's per-link sessions, shared by the translation units that instantiate them for
// "ws" and for "wss". Internal to the scripted hub.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/scripted_hub.hpp"

namespace tarnwick_test_support {
namespace hub_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Asynchronous calls with this token return a tuple that begins with the error code instead of
// throwing, so a lost link ends a coroutine through a plain check and co_return.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Big enough for anything a client may send, the largest messages included.
inline constexpr std::size_t kHubReadLimit = 256 * 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace hub_detail

// ---- The hub ------------------------------------------------------------------------------

struct ScriptedHub::Impl {
  explicit Impl(HubOptions opts) : options(std::move(opts)) {}

  HubOptions options;
  std::optional<boost::asio::ssl::context> tls;  // declared before ioc: outlives every stream
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::vector<boost::asio::ip::tcp::socket> held;        // hub thread only
  // Weak, so this list does not keep a finished session alive; an entry has to be locked before
  // use and may turn out expired.
  std::vector<std::weak_ptr<HubSession::Control>> live;  // hub thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;                                    // guarded by mu
  std::optional<unsigned> refuse_status;              // guarded by mu
  std::vector<std::shared_ptr<HubSession>> sessions;  // guarded by mu
  std::size_t accepted = 0;                           // guarded by mu

  std::thread thread;

  std::optional<unsigned> current_refusal() const {
    std::lock_guard lock(mu);
    return refuse_status;
  }
  // Returns a copy, so the caller runs the handler with mu free and a later change of handler
  // cannot disturb a call in progress.
  Handler current_handler() const {
    std::lock_guard lock(mu);
    return handler;
  }
  void add_session(std::shared_ptr<HubSession> session) {
    {
      std::lock_guard lock(mu);
      sessions.push_back(std::move(session));
    }
    // Notified after the inner scope has released mu, so a woken waiter can take the lock at once.
    cv.notify_all();
  }
};

namespace hub_detail {

// Runs one link from handshake to end. send, close and drop may come from other threads, so they
// only post to the hub's io_context; the write queue and both flags are touched there and need no
// lock.
template <typename Ws>
class SessionImpl : public HubSession::Control,
                    public std::enable_shared_from_this<SessionImpl<Ws>> {
 public:
  SessionImpl(ScriptedHub::Impl& hub, tcp::socket socket)
      : hub_(hub), ws_(make_stream(hub, std::move(socket))), park_(hub.ioc) {}

  // Static with a shared_ptr parameter: the coroutine frame owns the session while serve runs. A
  // link that was refused or failed before the upgrade has no record to mark.
  static asio::awaitable<void> run(std::shared_ptr<SessionImpl> self) {
    co_await self->serve();
    if (self->record_) self->record_->mark_ended();
  }

  void send(std::string text) override {
    asio::post(hub_.ioc, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->queue(std::move(text));
    });
  }
  void close() override {
    asio::post(hub_.ioc, [self = this->shared_from_this()] {
      // A repeated close does nothing. Setting closing_ also stops write_all from taking further
      // messages off the queue.
      if (self->closing_) return;
      self->closing_ = true;
      asio::co_spawn(self->hub_.ioc, self->do_close(self), asio::detached);
    });
  }
  void drop() override {
    asio::post(hub_.ioc, [self = this->shared_from_this()] { self->drop_now(); });
  }

  void drop_now() {
    // Closing the socket fails a pending read, which ends serve; a parked session has no read
    // pending, so the timer is cancelled too.
    beast::get_lowest_layer(ws_).close();
    park_.cancel();
  }

 private:
  static Ws make_stream(ScriptedHub::Impl& hub, tcp::socket socket) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(std::move(socket), *hub.tls);
    } else {
      return Ws(std::move(socket));
    }
  }

  asio::awaitable<void> serve() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here, not by async_accept, so that a refusal can be answered with plain
    // HTTP and the target is at hand for the record.
    auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buffer, request, kTuple);
    if (rec) co_return;
    if (const auto refusal = hub_.current_refusal()) {
      http::response<http::string_body> response{static_cast<http::status>(*refusal),
                                                 request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused by the scripted hub";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(ws_.next_layer(), response, kTuple);
      beast::get_lowest_layer(ws_).close();
      co_return;
    }
    if (!websocket::is_upgrade(request)) co_return;
    ws_.read_message_max(kHubReadLimit);
    auto [aec] = co_await ws_.async_accept(request, kTuple);
    if (aec) co_return;

    record_ = std::make_shared<HubSession>(std::string(request.target()), hub_.options.keep_frames);
    hub_.live.push_back(this->weak_from_this());
    // The control is attached before add_session publishes the record, so whoever is woken by it
    // finds the session already connected to its link.
    record_->attach(this->weak_from_this());
    hub_.add_session(record_);

    beast::flat_buffer frame;
    for (;;) {
      // Checked between reads, so a read already waiting may still take one more frame. The parked
      // wait has no expiry of its own and ends when drop_now cancels it.
      if (record_->reading_stopped()) {
        park_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await park_.async_wait(kTuple);
        co_return;
      }
      auto [ec, n] = co_await ws_.async_read(frame, kTuple);
      if (ec) co_return;
      if (!ws_.got_text()) {
        // async_read appends to the buffer, so a skipped binary message must be consumed or it
        // would be glued to the next text.
        frame.consume(frame.size());
        continue;
      }
      std::string text = beast::buffers_to_string(frame.data());
      frame.consume(frame.size());
      record_->record(text);
      if (hub_.options.answer_pings) {
        // The pong is queued directly, ahead of replies the handler makes through send, which are
        // posted and queued later.
        if (auto pong = ScriptedHub::pong_for(text)) queue(std::move(*pong));
      }
      if (auto handler = hub_.current_handler()) handler(*record_, text);
    }
  }

  void queue(std::string text) {
    outgoing_.push_back(std::move(text));
    // A WebSocket stream allows one write at a time, so one write_all drains the queue and later
    // texts just join it.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(hub_.ioc, write_all(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> write_all(std::shared_ptr<SessionImpl> self) {
    while (!self->outgoing_.empty() && !self->closing_) {
      // Moved into a local that lives across the co_await, because the buffer passed to
      // async_write does not own the text.
      std::string text = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kTuple);
      if (ec) break;
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> do_close(std::shared_ptr<SessionImpl> self) {
    // The result is ignored: whether or not the peer completes the closing handshake, drop_now
    // closes the socket next.
    co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
    self->drop_now();
  }

  ScriptedHub::Impl& hub_;
  Ws ws_;
  asio::steady_timer park_;
  std::shared_ptr<HubSession> record_;  // set once upgraded
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool closing_ = false;
};

// Serves one accepted connection over stream type Ws until it closes.
template <typename Ws>
void start_session(ScriptedHub::Impl& hub, tcp::socket socket) {
  auto session = std::make_shared<SessionImpl<Ws>>(hub, std::move(socket));
  asio::co_spawn(hub.ioc, SessionImpl<Ws>::run(session), asio::detached);
}

// Starts serving one accepted connection; defined once per stream type.
void start_plain_session(ScriptedHub::Impl& hub, tcp::socket socket);
void start_tls_session(ScriptedHub::Impl& hub, tcp::socket socket);

}  // namespace hub_detail
}  // namespace tarnwick_test_support
