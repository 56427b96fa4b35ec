/*
 * Turns an error's kind and text into the message shown to the user and the shorter form for debug
 * output.
 */
#include "vemo-client/src/error.hpp"

#include <fmt/format.h>

namespace vemo_client {

std::string_view kind_name(VemoClientError::Kind kind) {
  switch (kind) {
    case VemoClientError::Kind::Crypto:
      return "Crypto";
    case VemoClientError::Kind::Database:
      return "Database";
    case VemoClientError::Kind::Locked:
      return "Locked";
    case VemoClientError::Kind::InvalidInput:
      return "InvalidInput";
    case VemoClientError::Kind::NotFound:
      return "NotFound";
  }
  return "Unknown";
}

std::string VemoClientError::to_string() const {
  switch (kind_) {
    case Kind::Crypto:
      return "crypto error: " + text_;
    case Kind::Database:
      return "database error: " + text_;
    case Kind::Locked:
      return "locked: DEK not available";
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::NotFound:
      return "not found: " + text_;
  }
  // Reached only when kind_ holds a value outside the enum, since each enumerator returns above.
  return text_;
}

std::string VemoClientError::debug_string() const {
  if (kind_ == Kind::Locked) return std::string(kind_name(kind_));
  // {:?} quotes and escapes the text, so not_found("server") prints NotFound("server").
  return fmt::format("{}({:?})", kind_name(kind_), text_);
}

}  // namespace vemo_client
