#include "vemo-sync-core/src/engine/hub_conversation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "vemo-sync-core/src/base/logging.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;

// Lives for one authentication exchange. When the exchange is abandoned before it ends
// (the waiting task is dropped), the flag tells the next connect step that the link may
// still carry the unanswered "auth" and must be closed first.
class Handshake {
 public:
  explicit Handshake(std::atomic<bool>& flag) : flag_(flag) {}
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() {
    if (!finished_) flag_.store(true);
  }
  void finished() { finished_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool finished_ = false;
};

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The refusal an "error" reply to "auth" stands for.
SyncError auth_refusal(ErrorCode code) {
  switch (code) {
    case ErrorCode::AuthFailed:
      return SyncError::auth_failed();
    case ErrorCode::DeviceRevoked:
      return SyncError::device_revoked();
    case ErrorCode::ClockSkew:
      return SyncError::protocol("Clock skew too large");
    default:
      return SyncError::protocol("Auth error: " + std::string(display_name(code)));
  }
}

}  // namespace

HubConversation::HubConversation(const EngineContext& context, EngineStatus& status,
                                 SecretText token)
    : context_(context),
      status_(status),
      transport_(*context.transport()),
      token_(std::move(token)) {}

asio::awaitable<ExchangeLock::Permit> HubConversation::begin() { return exchange_lock_.acquire(); }

ExchangeLock::Permit HubConversation::try_begin() { return exchange_lock_.try_acquire(); }

nlohmann::json HubConversation::auth_request(const std::string& rid) const {
  // The message is built without the token, which then goes into its slot sized to fit:
  // no temporary string holds it, and no growing buffer leaves a piece of it behind.
  nlohmann::json request =
      AuthMessage::make(rid, context_.device_id(), std::string(), unix_seconds_now()).to_json();
  auto& slot = request["payload"]["token"].get_ref<std::string&>();
  slot.reserve(token_.size());
  slot.assign(token_.view());
  return request;
}

asio::awaitable<Result<void>> HubConversation::connect_held(ExchangePermit permit) {
  if (handshake_interrupted_.exchange(false) && transport_.is_connected()) {
    logging::warn(kEngineLogTarget, "A handshake was interrupted; closing its connection");
    (void)co_await transport_.close();
  }

  if (!transport_.is_connected()) {
    mark_disconnected(permit);
    if (!transport_.can_reconnect()) co_return fail(SyncError::connection_closed());
    logging::info(kEngineLogTarget, "Dialling a new connection to the hub");
    if (auto dialled = co_await transport_.reconnect(); !dialled) co_return dialled;
  }

  if (authenticated_.load()) co_return Result<void>{};

  Handshake handshake(handshake_interrupted_);
  authenticated_.store(false);
  status_.set_state(SyncState::Connecting);
  const std::string rid = context_.rid_generator().next();
  nlohmann::json request;
  try {
    request = auth_request(rid);
  } catch (const std::exception& e) {
    handshake.finished();
    co_return fail(SyncError::serialization(e.what()));
  }
  auto sent = co_await transport_.send(std::move(request));
  if (!sent) {
    handshake.finished();
    co_return sent;
  }

  const auto deadline = response_deadline();
  for (;;) {
    auto received = co_await recv_response(permit, deadline);
    // A task that gives up on the exchange leaves the handshake unfinished, so the next
    // connect step closes this link before it authenticates again.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return fail(received ? SyncError::timeout() : std::move(received.error()));
    }
    if (!received) {
      handshake.finished();
      if (received.error().is_refusal()) status_.set_state(SyncState::Error);
      co_return fail(std::move(received.error()));
    }
    if (!*received) {
      handshake.finished();
      status_.set_state(SyncState::Error);
      co_return fail(SyncError::connection_closed());
    }
    const HubMessage& message = **received;
    if (const auto* result = message.get_if<HubMessage::AuthResult>();
        result != nullptr && result->rid == rid) {
      handshake.finished();
      if (!result->payload.ok) {
        status_.set_state(SyncState::Error);
        co_return fail(SyncError::auth_failed());
      }
      if (result->payload.clock_offset_seconds) {
        clock_offset_ = *result->payload.clock_offset_seconds;
      }
      authenticated_.store(true);
      status_.set_state(SyncState::Idle);
      co_return Result<void>{};
    }
    if (const auto* error = message.get_if<HubMessage::Error>();
        error != nullptr && error->rid == rid) {
      handshake.finished();
      status_.set_state(SyncState::Error);
      co_return fail(auth_refusal(error->payload.code));
    }
    // Anything else is not the verdict: wait on, to the same deadline.
  }
}

void HubConversation::mark_disconnected(ExchangePermit) {
  authenticated_.store(false);
  if (status_.state() != SyncState::Disconnected) status_.set_state(SyncState::Disconnected);
}

void HubConversation::note_if_closed() {
  ExchangeLock::Permit permit = exchange_lock_.try_acquire();
  if (!permit) return;  // a conversation runs; it notices the link itself
  if (!transport_.is_connected()) mark_disconnected(permit);
}

asio::awaitable<void> HubConversation::abandon_connection() {
  (void)co_await transport_.close();
  note_if_closed();
}

std::uint32_t HubConversation::request_timeout_seconds() const {
  const std::uint32_t configured = context_.config().request_timeout_secs;
  return configured == 0 ? 1 : configured;
}

std::chrono::steady_clock::time_point HubConversation::response_deadline() const {
  return std::chrono::steady_clock::now() + std::chrono::seconds(request_timeout_seconds());
}

asio::awaitable<Result<std::optional<HubMessage>>> HubConversation::recv_response(
    ExchangePermit permit, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(deadline);
    auto first = co_await (transport_.recv() || timer.async_wait(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      // The caller's task gave up waiting; the link is left to its next user.
      co_return fail(SyncError::timeout());
    }
    if (first.index() == 1) break;  // the deadline passed with nothing ready
    Result<std::optional<HubMessage>>& received = std::get<0>(first);
    if (!received || !*received) co_return std::move(received);
    // A revocation ends the conversation whatever request it answers (or none): asking
    // again would only send "auth" on every request.
    if (const auto* error = (*received)->get_if<HubMessage::Error>();
        error != nullptr && error->payload.code == ErrorCode::DeviceRevoked) {
      authenticated_.store(false);
      co_return fail(SyncError::device_revoked());
    }
    if (const auto* notify = (*received)->get_if<HubMessage::Notify>()) {
      logging::debug(kEngineLogTarget, "notify during a request, deferred",
                     {{"table", debug_quoted_bounded(notify->payload.table)}});
      defer_notify(permit, notify->payload.table, notify->payload.version);
      fresh_notifies_.store(true);
      continue;
    }
    co_return std::move(received);
  }

  logging::warn(kEngineLogTarget, "No reply from the hub in time; closing the connection",
                {{"timeout_seconds", std::to_string(request_timeout_seconds())}});
  co_await abandon_connection();
  if (!transport_.is_connected()) mark_disconnected(permit);
  co_return fail(SyncError::timeout());
}

std::int64_t HubConversation::clock_offset(ExchangePermit) const { return clock_offset_; }

void HubConversation::defer_notify(ExchangePermit, std::string_view table, std::int64_t version) {
  auto it = deferred_notifies_.find(table);
  if (it == deferred_notifies_.end()) {
    deferred_notifies_.emplace(std::string(table), version);
  } else if (version > it->second) {
    it->second = version;
  }
}

DeferredNotifies HubConversation::take_deferred_notifies(ExchangePermit) {
  fresh_notifies_.store(false);
  return std::exchange(deferred_notifies_, {});
}

DeferredNotifies HubConversation::deferred_notifies(ExchangePermit) const {
  return deferred_notifies_;
}

}  // namespace vemo_sync_core
