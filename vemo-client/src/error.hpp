// The client library's one error type.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vemo_client {

// A failure of the client library: its cryptographic formats, the server and secret store
// and the enrolment flows. The display text (to_string) is what reaches the user once the
// application has converted the error into its own.
class VemoClientError {
 public:
  // Declared in this order; the names appear in debug output.
  enum class Kind { Crypto, Database, Locked, InvalidInput, NotFound };

  static VemoClientError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  // `text` is a sync-library error's display text.
  static VemoClientError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static VemoClientError locked() { return {Kind::Locked, {}}; }
  static VemoClientError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  static VemoClientError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text; empty for Locked.
  const std::string& text() const { return text_; }

  // "crypto error: …", "database error: …", "locked: DEK not available",
  // "invalid input: …", "not found: …".
  std::string to_string() const;
  // The variant name followed by its text in parentheses, e.g. Crypto("decrypt failed").
  std::string debug_string() const;

  bool operator==(const VemoClientError&) const = default;

 private:
  VemoClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The variant name of a kind ("Crypto", "Database", ...).
std::string_view kind_name(VemoClientError::Kind kind);

template <typename T>
using ClientResult = std::expected<T, VemoClientError>;

inline std::unexpected<VemoClientError> crypto_fail(std::string text) {
  return std::unexpected(VemoClientError::crypto(std::move(text)));
}

}  // namespace vemo_client
