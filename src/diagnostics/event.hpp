// Named diagnostics events: the one call through which the application's own modules
// write to the diagnostics log. Only short, identifier-like values reach its fields.
//
//   diagnostics::event(Level::Warn, "sync.timeout",
//                      {.error_name = diagnostics::token("Timeout"), .duration_ms = 60000});
//   diagnostics::event(Level::Error, "sync.failed", Fields::error_kind({}, sync_error));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

enum class Level { Error, Warn, Info };

// The value as a short token (1 to 31 ASCII letters, digits or '_', unchanged by
// scrubbing), or nothing.
[[nodiscard]] std::optional<std::string> token(std::string_view value);

// The optional fields of an event, written in declaration order when present.
struct Fields {
  std::optional<std::string> error_name{};
  std::optional<std::string> error_message{};  // free text: only diag_log fills it
  std::optional<std::uint64_t> status{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::uint64_t> count{};
  std::optional<std::string> table{};
  std::optional<std::string> outcome{};
  std::optional<std::string> code{};
  std::optional<std::string> phase{};

  // `fields` with error_name set to the error's kind: the leading run of letters, digits
  // and '_' of its debug text (absent when that run is no token). Any of the
  // application's error types (they all have debug_string()).
  template <class E>
  requires requires(const E& e) { e.debug_string(); }
  [[nodiscard]] static Fields error_kind(Fields fields, const E& error) {
    fields.error_name = kind_token(error.debug_string());
    return fields;
  }
  // `fields` with code set to the token of `value` (absent when it is none). Named
  // with_code because `code` is the member it fills.
  [[nodiscard]] static Fields with_code(Fields fields, std::string_view value) {
    fields.code = token(value);
    return fields;
  }
  // The kind name at the start of an error's debug text, as a token.
  [[nodiscard]] static std::optional<std::string> kind_token(std::string_view debug_text);
};

// Appends one scrubbed JSON line to the diagnostics log. Never fails; an event with
// an invalid name, or one logged before the log is set up, is dropped.
void event(Level level, std::string_view name, Fields fields = {});

// The line `event` would write for these values at this time text, or nothing when the
// name is invalid. What the log holds, minus the newline.
[[nodiscard]] std::optional<std::string> event_line(std::string_view time, Level level,
                                                    std::string_view name, const Fields& fields);

// True when `name` is a valid event name: 1 to 64 bytes of dot-separated segments that
// begin with a-z and go on with a-z, 0-9 and '_', and that scrubbing leaves unchanged.
[[nodiscard]] bool valid_event_name(std::string_view name);

// The current UTC time as YYYY-MM-DDTHH:MM:SS.sssZ.
[[nodiscard]] std::string utc_now_text();

}  // namespace diagnostics
