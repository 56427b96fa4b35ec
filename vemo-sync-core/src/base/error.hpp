// The sync library's one error type and the hub's error codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vemo_sync_core {

// A failure anywhere in the sync library: the store, the transport or the engine.
// Its display text (to_string) is user-visible and copied into other layers' errors
// and into the sync status; its debug text (debug_string) goes into log lines.
class SyncError {
 public:
  // Declared in this order; the names are part of the observable debug output.
  enum class Kind {
    Database,
    Protocol,
    WebSocket,
    AuthFailed,
    NotAuthenticated,
    DeviceRevoked,
    SchemaMismatch,
    TableNotFound,
    TableBlocked,
    StaleSync,
    ServerError,
    Serialization,
    Timeout,
    ConnectionClosed,
    InvalidTableName,
    InvalidColumnName,
    App,
    PullDeferred,
  };

  static SyncError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static SyncError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static SyncError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static SyncError auth_failed() { return {Kind::AuthFailed, {}}; }
  static SyncError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static SyncError device_revoked() { return {Kind::DeviceRevoked, {}}; }
  static SyncError schema_mismatch() { return {Kind::SchemaMismatch, {}}; }
  static SyncError table_not_found(std::string table) {
    return {Kind::TableNotFound, std::move(table)};
  }
  static SyncError table_blocked(std::string table) {
    return {Kind::TableBlocked, std::move(table)};
  }
  static SyncError stale_sync() { return {Kind::StaleSync, {}}; }
  static SyncError server_error(std::string text) { return {Kind::ServerError, std::move(text)}; }
  static SyncError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static SyncError timeout() { return {Kind::Timeout, {}}; }
  static SyncError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static SyncError invalid_table_name(std::string name) {
    return {Kind::InvalidTableName, std::move(name)};
  }
  static SyncError invalid_column_name(std::string name) {
    return {Kind::InvalidColumnName, std::move(name)};
  }
  static SyncError app(std::string text) { return {Kind::App, std::move(text)}; }
  static SyncError pull_deferred(std::string table, std::int64_t version) {
    SyncError e{Kind::PullDeferred, std::move(table)};
    e.version_ = version;
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text: the message, table or refused name. Empty for unit variants.
  // For PullDeferred this is the table.
  const std::string& text() const { return text_; }
  // PullDeferred's version; 0 for every other variant.
  std::int64_t version() const { return version_; }

  // The display text, e.g. "Database error: disk I/O error".
  std::string to_string() const;
  // The debug rendering, e.g. Database("disk I/O error") or
  // PullDeferred { table: "thread", version: 3 }.
  std::string debug_string() const;

  // The link to the hub failed (WebSocket, Timeout, ConnectionClosed): a reconnection can
  // mend it.
  bool is_link_failure() const {
    return kind_ == Kind::WebSocket || kind_ == Kind::Timeout || kind_ == Kind::ConnectionClosed;
  }
  // The hub refused this device (AuthFailed, DeviceRevoked).
  bool is_refusal() const { return kind_ == Kind::AuthFailed || kind_ == Kind::DeviceRevoked; }

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::int64_t version_ = 0;
};

// The variant name of a kind ("Database", "PullDeferred", ...).
std::string_view kind_name(SyncError::Kind kind);

// A text in double quotes with the escapes of a debug rendering: quote, backslash, \n, \r,
// \t and \0 by name, other control characters as \u{..}. Safe to put into a log line
// whatever the text holds.
std::string debug_quoted(std::string_view text);

// How much of a text from the hub a log line or a status shows.
inline constexpr std::size_t kShownTextLimit = 200;
// debug_quoted of at most the first `limit` bytes (cut back to a whole UTF-8 character),
// followed by "... (N bytes)" when the text was longer: how a text the hub sent (a type
// name, a table name, a record id) reaches a log line, so it can neither forge lines nor
// make one record huge.
std::string debug_quoted_bounded(std::string_view text, std::size_t limit = kShownTextLimit);

template <typename T>
using Result = std::expected<T, SyncError>;

// The shorthand for returning a failure: `return fail(SyncError::timeout());`
inline std::unexpected<SyncError> fail(SyncError e) { return std::unexpected(std::move(e)); }

// The machine-readable code of a hub "error" message.
enum class ErrorCode {
  AuthFailed,
  DeviceRevoked,
  SchemaMismatch,
  VersionConflict,
  TableNotFound,
  RateLimited,
  ClockSkew,
  ServerError,
  TableBlocked,
  StaleSync,
  NotAuthenticated,
  NotImplemented,
  UnknownMessage,
  InvalidMessage,
  MessageTooLarge,
};

inline constexpr int kErrorCodeCount = 15;

// The JSON wire name, e.g. "message_too_large".
std::string_view wire_name(ErrorCode code);
// The name used when a code is written into a text, e.g. "MessageTooLarge".
std::string_view display_name(ErrorCode code);
// Strict reading of a wire name: byte-for-byte, case-sensitive. The error text names
// the offending value and lists the 15 wire names.
std::expected<ErrorCode, std::string> error_code_from_wire(std::string_view name);

}  // namespace vemo_sync_core
