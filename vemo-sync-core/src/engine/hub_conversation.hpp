// The engine's conversation with the hub: the exchange lock that lets one conversation run
// at a time, an authenticated connection, the one way of waiting for a reply (bounded by the
// reply time-out, with announcements kept for a later pull) and the record of a link that
// went down.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"
#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

// Table -> the highest version the hub announced while a request was in flight.
using DeferredNotifies = std::map<std::string, std::int64_t, std::less<>>;

class HubConversation {
 public:
  HubConversation(const EngineContext& context, EngineStatus& status, SecretText token);
  HubConversation(const HubConversation&) = delete;
  HubConversation& operator=(const HubConversation&) = delete;

  // Waits for the exchange lock; the permit is the conversation's, held across co_await.
  [[nodiscard]] boost::asio::awaitable<ExchangeLock::Permit> begin();
  // The permit when no conversation runs; an empty one otherwise. Never waits.
  [[nodiscard]] ExchangeLock::Permit try_begin();

  // Makes sure the engine holds an authenticated connection: closes a link whose handshake
  // was abandoned, dials when the link is down, and sends "auth" unless already
  // authenticated.
  [[nodiscard]] boost::asio::awaitable<Result<void>> connect_held(ExchangePermit permit);

  // Now plus the configured reply time-out.
  std::chrono::steady_clock::time_point response_deadline() const;
  // The next message that is not a "notify" (those are kept for later), none when the
  // link ended, or an error (Timeout after closing the link at the deadline).
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<HubMessage>>> recv_response(
      ExchangePermit permit, std::chrono::steady_clock::time_point deadline);
  // Waits, to a deadline from now, for the reply to request `rid`: the first message of
  // kind `Reply`, or an "error", that carries the id; other messages are dropped. The link
  // ending is SyncError::ConnectionClosed.
  template <typename Reply>
  [[nodiscard]] boost::asio::awaitable<Result<HubMessage>> await_reply(ExchangePermit permit,
                                                                       const std::string& rid);

  // Clears the authenticated flag and sets Disconnected unless already so.
  void mark_disconnected(ExchangePermit permit);
  // With the exchange lock free at once: notes a link the transport reports as down.
  void note_if_closed();
  // Closes the transport (result ignored), then note_if_closed.
  [[nodiscard]] boost::asio::awaitable<void> abandon_connection();

  // Any thread.
  bool is_authenticated() const { return authenticated_.load(); }
  // The hub said this link is no longer authenticated: the next exchange sends "auth".
  // Any thread.
  void forget_authentication() { authenticated_.store(false); }

  // Seconds to add to this device's clock to get the hub's, as the last "auth_result" said.
  std::int64_t clock_offset(ExchangePermit permit) const;

  // Keeps an announcement for a later pull: the table's entry becomes the larger of its
  // version and `version`.
  void defer_notify(ExchangePermit permit, std::string_view table, std::int64_t version);
  // Hands over every kept announcement, leaving none.
  [[nodiscard]] DeferredNotifies take_deferred_notifies(ExchangePermit permit);
  // Whether a "notify" arrived during a request since the announcements were last taken
  // (one put back by defer_notify does not count): the tables it names wait to be pulled.
  // Any thread.
  bool has_fresh_notifies() const { return fresh_notifies_.load(); }
  // The kept announcements (a copy).
  DeferredNotifies deferred_notifies(ExchangePermit permit) const;

 private:
  // The "auth" request for `rid`, the token written straight into the message's one copy
  // of it (which the link wipes once the frame is written).
  nlohmann::json auth_request(const std::string& rid) const;
  // The configured reply time-out in seconds, 0 counting as 1.
  std::uint32_t request_timeout_seconds() const;

  const EngineContext& context_;
  EngineStatus& status_;
  SyncTransport& transport_;
  const SecretText token_;

  // Held for a whole conversation with the hub; may be held across co_await.
  ExchangeLock exchange_lock_;
  // Read by other threads (the runner forgets a verdict the hub took back, and a stop may
  // abandon the link without the exchange lock).
  std::atomic<bool> authenticated_{false};
  // Set by an authentication exchange given up before its verdict, possibly while its
  // coroutine frame is torn down; the next connect step reads and clears it.
  std::atomic<bool> handshake_interrupted_{false};
  // Confined to the holder of the exchange lock: read and changed only by operations that
  // take its permit.
  std::int64_t clock_offset_ = 0;
  DeferredNotifies deferred_notifies_;
  // Set when recv_response keeps a "notify", cleared when the announcements are taken; read
  // by the runner between its events, without the exchange lock.
  std::atomic<bool> fresh_notifies_{false};
};

template <typename Reply>
boost::asio::awaitable<Result<HubMessage>> HubConversation::await_reply(ExchangePermit permit,
                                                                        const std::string& rid) {
  const auto deadline = response_deadline();
  for (;;) {
    auto received = co_await recv_response(permit, deadline);
    if (!received) co_return fail(std::move(received.error()));
    if (!*received) co_return fail(SyncError::connection_closed());
    const auto* reply = (*received)->template get_if<Reply>();
    const auto* error = (*received)->template get_if<HubMessage::Error>();
    if ((reply != nullptr && reply->rid == rid) || (error != nullptr && error->rid == rid)) {
      co_return std::move(**received);
    }
  }
}

}  // namespace vemo_sync_core
