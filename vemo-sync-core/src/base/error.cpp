/*
 * Turns errors and hub codes into text and reads codes back. A SyncError has two renderings, one
 * for users and one for logs, both chosen by its kind. Names come from constant tables indexed by
 * the numeric value of an enumerator, so table order and enum order must change together. Text
 * that may hold arbitrary bytes passes through one escaping routine, which the length-limited
 * variant and the unknown-code message also use.
 */
#include "vemo-sync-core/src/base/error.hpp"

#include <array>

namespace vemo_sync_core {
namespace {

// Entry i names the enumerator with value i. A new kind needs its name at the same position and a
// larger array size; with too few entries the tail would be empty names.
constexpr std::array<std::string_view, 18> kKindNames = {
    "Database",        "Protocol",         "WebSocket",         "AuthFailed",
    "NotAuthenticated", "DeviceRevoked",   "SchemaMismatch",    "TableNotFound",
    "TableBlocked",    "StaleSync",        "ServerError",       "Serialization",
    "Timeout",         "ConnectionClosed", "InvalidTableName",  "InvalidColumnName",
    "App",             "PullDeferred",
};

struct CodeNames {
  std::string_view wire;
  std::string_view display;
};

// Ordered like ErrorCode, because lookups index by value and the wire parser casts a position back
// to the enum. Swapping two rows would silently exchange two codes.
constexpr std::array<CodeNames, kErrorCodeCount> kCodeNames = {{
    {"auth_failed", "AuthFailed"},
    {"device_revoked", "DeviceRevoked"},
    {"schema_mismatch", "SchemaMismatch"},
    {"version_conflict", "VersionConflict"},
    {"table_not_found", "TableNotFound"},
    {"rate_limited", "RateLimited"},
    {"clock_skew", "ClockSkew"},
    {"server_error", "ServerError"},
    {"table_blocked", "TableBlocked"},
    {"stale_sync", "StaleSync"},
    {"not_authenticated", "NotAuthenticated"},
    {"not_implemented", "NotImplemented"},
    {"unknown_message", "UnknownMessage"},
    {"invalid_message", "InvalidMessage"},
    {"message_too_large", "MessageTooLarge"},
}};


}  // namespace

std::string debug_quoted_bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return debug_quoted(text);
  // The text is longer than the limit here, so text[cut] is in range. With limit 4 and the five
  // bytes of "abcé", byte 4 is a continuation byte, so cut drops to 3 and the result is "abc"...
  // (5 bytes). The limit counts input bytes; escapes can make the output longer.
  std::size_t cut = limit;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return debug_quoted(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes of 0x80 and above out of the control-character
  // test, so they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string_view kind_name(SyncError::Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string SyncError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "Database error: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::WebSocket: return "WebSocket error: " + text_;
    case Kind::AuthFailed: return "Authentication failed";
    case Kind::NotAuthenticated: return "Not authenticated";
    case Kind::DeviceRevoked: return "Device revoked";
    case Kind::SchemaMismatch: return "Schema mismatch";
    case Kind::TableNotFound: return "Table not found: " + text_;
    case Kind::TableBlocked: return "Table blocked due to conflicts: " + text_;
    case Kind::StaleSync: return "Stale sync detected";
    case Kind::ServerError: return "Server error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::InvalidTableName: return "Invalid table name: " + text_;
    case Kind::InvalidColumnName: return "Invalid column name: " + text_;
    case Kind::App: return "Application error: " + text_;
    case Kind::PullDeferred:
      return "Pull deferred for table '" + text_ + "' at version " + std::to_string(version_);
  }
  // Reached only if kind_ holds no declared enumerator, since each declared case returns.
  return {};
}

std::string SyncError::debug_string() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::AuthFailed:
    case Kind::NotAuthenticated:
    case Kind::DeviceRevoked:
    case Kind::SchemaMismatch:
    case Kind::StaleSync:
    case Kind::Timeout:
    case Kind::ConnectionClosed:
      return name;
    case Kind::PullDeferred:
      return name + " { table: " + debug_quoted(text_) + ", version: " + std::to_string(version_) +
             " }";
    // A kind not listed above is rendered with its text in parentheses, so a new kind without text
    // must join the first group.
    default:
      return name + "(" + debug_quoted(text_) + ")";
  }
}

std::string_view wire_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)].wire;
}

std::string_view display_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)].display;
}

std::expected<ErrorCode, std::string> error_code_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    // The inverse of wire_name: a match at index 5, "rate_limited", yields ErrorCode::RateLimited.
    if (kCodeNames[i].wire == name) return static_cast<ErrorCode>(i);
  }
  std::string msg = "unknown variant " + debug_quoted(name) + ", expected one of ";
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (i) msg += ", ";
    msg += "\"";
    msg += kCodeNames[i].wire;
    msg += "\"";
  }
  return std::unexpected(std::move(msg));
}

}  // namespace vemo_sync_core
