// The background task that owns the socket of one link (Beast), included only by the two
// translation units that instantiate it for "ws" and for "wss". Internal to the link layer.
#pragma once

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <random>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"
#include "vemo-sync-core/src/link/link_shared.hpp"

namespace vemo_sync_core {
namespace ws_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How the reader coroutine ended, handed to the task: the link ends with it. Frames
// themselves never pass through here: the reader parses each one where it was read and
// files the message at once.
struct FrameEvent {
  enum class Kind { Closed, Ended, Failed, Overflow };
  Kind kind;
  std::string text;  // the read error's text
};

// The socket's owner: the background task (run) and its reader coroutine, both on one
// strand. Everything here except `shared_` is touched on that strand only.
template <typename Ws>
class Link : public std::enable_shared_from_this<Link<Ws>> {
 public:
  Link(Strand strand, std::shared_ptr<Shared> shared, ConnectionConfig config,
       std::shared_ptr<ssl::context> tls)
      : strand_(strand),
        shared_(std::move(shared)),
        config_(std::move(config)),
        tls_(std::move(tls)),
        ws_(make_stream(strand, tls_.get())),
        tick_timer_(strand),
        rng_(std::random_device{}()) {}

  // TCP connect, TLS handshake and upgrade, all within the dial time-out.
  asio::awaitable<Result<void>> dial(const Target& target) {
    auto self = this->shared_from_this();
    auto resolver = std::make_shared<tcp::resolver>(strand_);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer guard(strand_, config_.dial_timeout);
    guard.async_wait([self, timed_out, resolver](error_code ec) {
      if (ec) return;
      *timed_out = true;
      resolver->cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    auto failed = [&](std::string reason) -> Result<void> {
      guard.cancel();
      if (*timed_out) return fail(SyncError::websocket("Connection timed out"));
      return fail(SyncError::websocket("Failed to connect: " + reason));
    };

    auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, kTuple);
    if (rec || *timed_out) co_return failed(rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kTuple);
    if (cec || *timed_out) co_return failed(cec.message());

    if constexpr (std::is_same_v<Ws, TlsWs>) {
      SSL* native = ws_.next_layer().native_handle();
      // A name check that could not be set up would let any valid certificate through,
      // so each call must succeed before the handshake starts.
      if (is_ip_literal(target.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str()) != 1) {
          co_return failed("TLS setup failed: the hub's address cannot be checked");
        }
      } else {
        if (SSL_set_tlsext_host_name(native, target.host.c_str()) != 1 ||
            SSL_set1_host(native, target.host.c_str()) != 1) {
          co_return failed("TLS setup failed: the hub's name cannot be checked");
        }
      }
      auto [hec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (hec || *timed_out) {
        const long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK) {
          co_return failed(fmt::format("TLS certificate verification failed: {}",
                                       X509_verify_cert_error_string(verify)));
        }
        co_return failed("TLS handshake failed: " + hec.message());
      }
    }

    // The protocol keeps the link alive with its own pings; the library's idle pings and
    // time-outs stay off. Each message goes out as one frame.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.auto_fragment(false);
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, target.host_header, target.path, kTuple);
    if (wec || *timed_out) {
      if (wec == websocket::error::upgrade_declined) {
        co_return failed(fmt::format("{} (HTTP {} {})", wec.message(), response.result_int(),
                                     std::string(response.reason())));
      }
      co_return failed(wec.message());
    }
    guard.cancel();
    if (*timed_out) co_return fail(SyncError::websocket("Connection timed out"));
    co_return Result<void>{};
  }

  // The background task. However it ends (its loop done, an exception, its frame
  // destroyed), the link is finished, so nobody takes a dead task's link for connected.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    struct FinishOnExit {
      Link& link;
      ~FinishOnExit() {
        if (link.ended_) return;
        try {
          link.finish();
        } catch (...) {
          // finish() sets the flags first; what is left (a log line) cannot be helped.
        }
      }
    } finish_on_exit{*this};
    try {
      co_await run_loop(self);
    } catch (const std::exception& e) {
      logging::error(kTarget, fmt::format("Background task failed: {}", e.what()));
    } catch (...) {
      logging::error(kTarget, "Background task failed");
    }
  }

 private:
  asio::awaitable<void> run_loop(std::shared_ptr<Link> self) {
    asio::co_spawn(strand_, read_frames(self), asio::detached);
    tick_due_ = true;  // the first tick is due at once
    next_tick_ = std::chrono::steady_clock::now() + config_.ping_interval;
    arm_tick();

    bool keep_going = true;
    while (keep_going && !aborted_) {
      const auto source = pick_ready();
      if (!source) {
        auto [ec] = co_await shared_->wake.async_receive(kTuple);
        if (ec) break;
        continue;
      }
      switch (*source) {
        case kShutdown:
          shared_->shutdown_requested.store(false);
          logging::debug(kTarget, "Background task shutting down");
          co_await send_close();
          keep_going = false;
          break;
        case kTick:
          keep_going = co_await on_tick();
          break;
        case kOutgoing:
          keep_going = co_await on_outgoing();
          break;
        case kFrame:
          keep_going = co_await on_frame();
          break;
      }
    }
    finish();
  }

 public:
  // Ends the task wherever it stands: its current socket operation fails and the task
  // stops at its next step. Called from any thread.
  static void abort(const std::weak_ptr<Link>& weak) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self] {
      self->aborted_ = true;
      beast::get_lowest_layer(self->ws_).close();
      self->tick_timer_.cancel();
      notify(self->shared_->wake);
    });
  }

 private:
  enum Source { kShutdown, kTick, kOutgoing, kFrame };
  static constexpr int kSources = 4;

  static Ws make_stream(Strand strand, ssl::context* tls) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(strand, *tls);
    } else {
      (void)tls;
      return Ws(strand);
    }
  }

  // The fair wait: the look starts at a random source and takes the first ready one in
  // rotation, so no source can starve the others.
  std::optional<Source> pick_ready() {
    const int start = static_cast<int>(rng_() % kSources);
    for (int i = 0; i < kSources; ++i) {
      const auto s = static_cast<Source>((start + i) % kSources);
      if (is_ready(s)) return s;
    }
    return std::nullopt;
  }

  bool is_ready(Source s) {
    switch (s) {
      case kShutdown:
        return shared_->shutdown_requested.load();
      case kTick:
        return tick_due_;
      case kOutgoing: {
        std::lock_guard lock(shared_->out_mu);
        return !shared_->outgoing.empty() || shared_->senders_gone;
      }
      case kFrame:
        return !frames_.empty();
    }
    return false;
  }

  void arm_tick() {
    tick_timer_.expires_at(next_tick_);
    tick_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->ended_) return;
      self->tick_due_ = true;  // ticks missed meanwhile fold into this one
      const auto now = std::chrono::steady_clock::now();
      do {
        self->next_tick_ += self->config_.ping_interval;
      } while (self->next_tick_ <= now);
      notify(self->shared_->wake);
      self->arm_tick();
    });
  }

  // Writes one text frame, then zeroes the text whatever the outcome: a frame may carry
  // the device token ("auth"), and none is told apart from the others here.
  asio::awaitable<error_code> write_text(std::string& text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    sodium_memzero(text.data(), text.size());
    co_return ec;
  }

  asio::awaitable<bool> on_tick() {
    tick_due_ = false;
    if (!outstanding_) {
      const std::int64_t now_ms = unix_millis_now();
      // Outstanding before the write: the reader files frames while the task writes, and
      // a pong may come back before the write has completed here.
      outstanding_ = OutstandingPing{ping_rid(now_ms), std::nullopt};
      const std::string rid = outstanding_->rid;
      std::string text = ping_message(now_ms).dump();
      if (auto ec = co_await write_text(text)) {
        if (!aborted_)
          logging::error(kTarget, fmt::format("Failed to send ping: {}", ec.message()));
        co_return false;
      }
      if (outstanding_ && outstanding_->rid == rid) {
        outstanding_->sent = std::chrono::steady_clock::now();
      }
      co_return true;
    }
    if (outstanding_->sent &&
        std::chrono::steady_clock::now() - *outstanding_->sent > config_.pong_timeout) {
      logging::warn(
          kTarget, fmt::format("Pong timeout for rid {}, marking disconnected", outstanding_->rid));
      co_return false;
    }
    co_return true;
  }

  // "auth" is the one client message that carries a secret (the device token).
  static bool carries_secret(const nlohmann::json& message) {
    if (!message.is_object()) return false;
    const auto type = message.find("type");
    return type != message.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "auth";
  }

  static void wipe_strings(nlohmann::json& value) {
    if (value.is_string()) {
      wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
      for (auto& member : value) wipe_strings(member);
    }
  }

  // The compact text of a small message, serialised into a buffer reserved beforehand so
  // that no reallocation frees a partial copy of it unzeroed.
  static Result<std::string> secret_wire_text(const nlohmann::json& message) {
    std::size_t bound = 64;
    const auto measure = [&bound](const auto& self, const nlohmann::json& v) -> void {
      if (v.is_string()) {
        bound += 6 * v.get_ref<const std::string&>().size() + 2;  // every byte escaped at worst
      } else if (v.is_object()) {
        for (const auto& [key, member] : v.items()) {
          bound += 6 * key.size() + 4;
          self(self, member);
        }
      } else if (v.is_array()) {
        for (const auto& member : v) self(self, member);
        bound += v.size() + 2;
      } else {
        bound += 32;
      }
    };
    measure(measure, message);
    std::string text;
    text.reserve(bound);
    try {
      nlohmann::detail::serializer<nlohmann::json> writer(
          nlohmann::detail::output_adapter<char, std::string>(text), ' ',
          nlohmann::json::error_handler_t::strict);
      writer.dump(message, false, false, 0);
    } catch (const std::exception& e) {
      wipe(text);
      return fail(SyncError::serialization(e.what()));
    }
    return text;
  }

  asio::awaitable<bool> on_outgoing() {
    std::optional<nlohmann::json> message;
    {
      std::lock_guard lock(shared_->out_mu);
      if (!shared_->outgoing.empty()) {
        message = std::move(shared_->outgoing.front());
        shared_->outgoing.pop_front();
      }
    }
    if (!message) {
      logging::debug(kTarget, "Message channel closed, shutting down");
      co_return false;
    }
    Result<std::string> text = fail(SyncError::connection_closed());
    if (carries_secret(*message)) {
      // The device token: written into one buffer sized up front, and the message's own
      // copy zeroed before the message goes. The text is zeroed after the write.
      text = secret_wire_text(*message);
      wipe_strings(*message);
    } else {
      text = to_wire_text(*message);
    }
    message.reset();
    // Not writable as text: dropped, its requester runs into its deadline.
    if (!text) co_return true;
    // From here the task waits on the socket until the whole message is written.
    if (logging::enabled(logging::Level::Trace)) {
      logging::write(logging::Level::Trace, kTarget, "Writing message",
                     {{"bytes", std::to_string(text->size())}});
    }
    if (auto ec = co_await write_text(*text)) {
      if (!aborted_)
        logging::error(kTarget, fmt::format("Failed to send message: {}", ec.message()));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> on_frame() {
    FrameEvent event = std::move(frames_.front());
    frames_.pop_front();
    switch (event.kind) {
      case FrameEvent::Kind::Closed:
        logging::debug(kTarget, "WebSocket connection closed by server");
        break;
      case FrameEvent::Kind::Ended:
        logging::debug(kTarget, "WebSocket stream ended");
        break;
      case FrameEvent::Kind::Failed:
        logging::error(kTarget, fmt::format("WebSocket error: {}", event.text));
        break;
      case FrameEvent::Kind::Overflow:
        // The hub is told with a close frame; the reader has stopped already.
        co_await send_close();
        break;
    }
    co_return false;
  }

  // Parses one text frame in place (the read buffer is the only copy of it) and files the
  // message; false when the link must end because the incoming queue is full. A page whose
  // payload is refused is filed as such when its request can be told, so that request ends
  // at once.
  bool on_text(std::string_view frame) {
    auto parsed = read_hub_frame(frame);
    if (!parsed) {
      logging::error(kTarget,
                     fmt::format("Failed to parse incoming message: {}", parsed.error().text()));
      return true;
    }
    if (const auto* refused = parsed->get_if<HubMessage::RefusedPage>()) {
      logging::error(kTarget, fmt::format("Failed to parse incoming message: {}", refused->reason));
    }
    return route(std::move(*parsed));
  }

  // Files one parsed message: a pong settles the outstanding ping and goes no further;
  // everything else joins the incoming queue in arrival order. False when the queue is
  // full: nobody takes the hub's messages, and holding more would let a hub fill memory.
  bool route(HubMessage message) {
    if (const auto* pong = message.get_if<HubMessage::Pong>()) {
      if (outstanding_ && outstanding_->rid == pong->rid) {
        logging::debug(kTarget, fmt::format("Received pong for rid {}", pong->rid));
        outstanding_.reset();
      }
      return true;
    }
    const bool is_notify = message.is<HubMessage::Notify>();
    bool gone = false;
    bool full = false;
    {
      std::lock_guard lock(shared_->in_mu);
      gone = shared_->receivers_gone;
      full = shared_->incoming.size() >= config_.max_incoming_messages;
      if (!gone && !full) shared_->incoming.push_back(std::move(message));
    }
    if (gone) {
      logging::error(kTarget,
                     is_notify ? "Failed to send notify message to incoming channel: channel closed"
                               : "Failed to send message to incoming channel: channel closed");
      return true;
    }
    if (full) {
      logging::error(kTarget, fmt::format("Incoming queue full ({} messages unread), closing the "
                                          "connection",
                                          config_.max_incoming_messages));
      return false;
    }
    notify(shared_->incoming_ready);
    return true;
  }

  // The close frame (no status code), given up after kCloseFrameLimit whatever happens.
  asio::awaitable<void> send_close() {
    asio::steady_timer limit(strand_, kCloseFrameLimit);
    limit.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
    // Whether the close frame went out or not, the link ends here.
    co_await ws_.async_close(websocket::close_reason{}, kTuple);
    limit.cancel();
  }

  // Reads frames for the task, so that a read is always under way and a frame is never
  // lost to a wait that ended early. Each text frame is parsed from the read buffer and
  // filed before the next read; how the reading ends goes to the task as one event.
  static asio::awaitable<void> read_frames(std::shared_ptr<Link> self) {
    auto end_with = [&self](FrameEvent event) {
      self->frames_.push_back(std::move(event));
      notify(self->shared_->wake);
    };
    try {
      beast::flat_buffer buffer;
      for (;;) {
        auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
        if (self->ended_) co_return;
        if (ec) {
          FrameEvent event{FrameEvent::Kind::Failed, ec.message()};
          if (ec == websocket::error::closed) {
            event.kind = FrameEvent::Kind::Closed;
          } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            event.kind = FrameEvent::Kind::Ended;
          }
          end_with(std::move(event));
          co_return;
        }
        if (self->ws_.got_text()) {
          const auto data = buffer.cdata();
          const bool room =
              self->on_text({static_cast<const char*>(data.data()), data.size()});
          if (!room) {
            end_with({FrameEvent::Kind::Overflow, {}});
            co_return;
          }
        }
        buffer.consume(buffer.size());
      }
    } catch (const std::exception& e) {
      // Whatever broke the reader (a failing log sink, say) ends the link, never just the
      // reading: a link that reads nothing must not look connected.
      if (!self->ended_) end_with({FrameEvent::Kind::Failed, e.what()});
    } catch (...) {
      if (!self->ended_) end_with({FrameEvent::Kind::Failed, "reader failed"});
    }
  }

  // The end of the task: the link is down for good; queued outgoing messages are dropped;
  // a reader of the incoming queue gets what is left and then the end.
  void finish() {
    ended_ = true;
    shared_->connected.exchange(false);
    {
      std::lock_guard lock(shared_->out_mu);
      shared_->outgoing_closed = true;
      shared_->outgoing.clear();
    }
    {
      std::lock_guard lock(shared_->in_mu);
      shared_->incoming_ended = true;
    }
    notify(shared_->incoming_ready);
    tick_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    if (!aborted_) {
      try {
        logging::debug(kTarget, "Background task finished");
      } catch (...) {
        // The link is down either way; what follows must still run.
      }
    }
    shared_->finished.store(true);
    notify(shared_->done);
  }

  struct OutstandingPing {
    std::string rid;
    // When its write completed; none while it is being written.
    std::optional<std::chrono::steady_clock::time_point> sent;
  };

  Strand strand_;
  std::shared_ptr<Shared> shared_;
  ConnectionConfig config_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_; null for "ws"
  Ws ws_;
  asio::steady_timer tick_timer_;
  std::chrono::steady_clock::time_point next_tick_;
  bool tick_due_ = false;
  bool ended_ = false;
  bool aborted_ = false;
  std::deque<FrameEvent> frames_;
  std::optional<OutstandingPing> outstanding_;
  std::minstd_rand rng_;
};

template <typename Ws>
asio::awaitable<Result<std::unique_ptr<Connection::TaskHandle>>> dial_and_start(
    Strand strand, std::shared_ptr<Shared> shared, const Target& target, ConnectionConfig config,
    std::shared_ptr<ssl::context> tls) {
  auto link = std::make_shared<Link<Ws>>(strand, shared, std::move(config), std::move(tls));
  // The dial runs on the link's strand. Boost 1.81's co_spawn would forward the caller's
  // cancellation there through a raw pointer to a signal that dies with the dial, so a
  // cancellation landing as the dial finishes touched freed memory. The dial is spawned
  // without the caller's cancellation; a cancellation instead aborts the link, which closes
  // its socket on its own strand and ends the dial at once.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Link<Ws>>(link)](asio::cancellation_type) {
      Link<Ws>::abort(weak);
    });
  }
  Result<void> dialled = co_await asio::co_spawn(
      strand, link->dial(target),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (!dialled) co_return fail(dialled.error());
  asio::co_spawn(strand, link->run(), asio::detached);
  auto handle = std::make_unique<Connection::TaskHandle>();
  handle->abort = [weak = std::weak_ptr<Link<Ws>>(link)] { Link<Ws>::abort(weak); };
  co_return handle;
}

}  // namespace ws_detail
}  // namespace vemo_sync_core
