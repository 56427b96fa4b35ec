/*
 * Keeps a push token and one pending notification in memory, each behind its own mutex. Token
 * commands pass through the storage interface, where a failure becomes a PushError, and then turn
 * that error into text for the caller. The pending command empties the process-wide slot directly.
 */
#include "push/push.hpp"

namespace push {

std::expected<std::optional<std::string>, std::string> LocalTokenStorage::get_token() {
  std::lock_guard lock(mu_);
  return token_;
}

std::expected<void, std::string> LocalTokenStorage::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  return {};
}

std::optional<nlohmann::ordered_json> PendingQueue::take() {
  std::lock_guard lock(mu_);
  // Reading and clearing happen under one lock, so two callers can't both receive the same
  // payload.
  return std::exchange(payload_, std::nullopt);
}

void PendingQueue::put(nlohmann::ordered_json payload) {
  std::lock_guard lock(mu_);
  // A payload not yet taken is replaced, not queued.
  payload_ = std::move(payload);
}

PendingQueue& pending_queue() {
  static PendingQueue queue;
  return queue;
}

std::expected<std::optional<std::string>, PushError> get_push_token(TokenStorage& storage) {
  auto token = storage.get_token();
  if (!token) return std::unexpected(PushError::storage(token.error()));
  // An empty optional means no token is stored, which is a success and not an error.
  return *token;
}

std::expected<void, PushError> store_push_token(TokenStorage& storage, std::string token) {
  auto done = storage.set_token(std::move(token));
  if (!done) return std::unexpected(PushError::storage(done.error()));
  return {};
}

std::optional<nlohmann::ordered_json> take_pending_notification() { return pending_queue().take(); }

std::expected<std::optional<std::string>, std::string> push_token_get(LocalTokenStorage& state) {
  auto token = get_push_token(state);
  if (!token) return std::unexpected(token.error().to_string());
  return *token;
}

std::expected<void, std::string> push_token_set(std::string token, LocalTokenStorage& state) {
  auto done = store_push_token(state, std::move(token));
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

nlohmann::ordered_json push_take_pending() {
  auto payload = take_pending_notification();
  // An empty slot is answered as JSON null.
  return payload ? std::move(*payload) : nlohmann::ordered_json(nullptr);
}

}  // namespace push
