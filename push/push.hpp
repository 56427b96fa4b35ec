// The push-token store the interface's push commands use. On the desktop nothing
// registers for notifications: the token lives in memory only and the pending slot
// stays empty, so the interface's calls succeed and change nothing else.
#pragma once

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace push {

// The push library's error. Its text is what the push commands answer.
struct PushError {
  enum class Kind { Storage };
  Kind kind = Kind::Storage;
  std::string message;

  static PushError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  // "storage error: <message>"
  [[nodiscard]] std::string to_string() const { return "storage error: " + message; }
};

// Where a push token is kept. A failure carries the storage's message.
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get_token() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_token(std::string token) = 0;
};

// The application's token store: one token in memory, lost when the process ends.
class LocalTokenStorage : public TokenStorage {
 public:
  std::expected<std::optional<std::string>, std::string> get_token() override;
  std::expected<void, std::string> set_token(std::string token) override;

 private:
  std::mutex mu_;
  std::optional<std::string> token_;  // guarded by mu_
};

// The notification that opened the application, taken at most once.
class PendingQueue {
 public:
  // What the slot holds, leaving it empty.
  [[nodiscard]] std::optional<nlohmann::ordered_json> take();
  void put(nlohmann::ordered_json payload);

 private:
  std::mutex mu_;
  std::optional<nlohmann::ordered_json> payload_;  // guarded by mu_
};

// The one process-wide slot; the desktop program never fills it.
PendingQueue& pending_queue();

[[nodiscard]] std::expected<std::optional<std::string>, PushError> get_push_token(
    TokenStorage& storage);
[[nodiscard]] std::expected<void, PushError> store_push_token(TokenStorage& storage,
                                                              std::string token);
[[nodiscard]] std::optional<nlohmann::ordered_json> take_pending_notification();

// Command bodies (routed synchronously on the main thread).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> push_token_get(
    LocalTokenStorage& state);
[[nodiscard]] std::expected<void, std::string> push_token_set(std::string token,
                                                              LocalTokenStorage& state);
// Answers the pending notification's payload, or null.
[[nodiscard]] nlohmann::ordered_json push_take_pending();

}  // namespace push
