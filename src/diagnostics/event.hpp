// Named diagnostics events: the one call through which the application's own modules
// write to the diagnostics log. Only short, identifier-like values reach its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

enum class Level { Error, Warn, Info };

// The optional fields of an event, written in declaration order when present.
struct Fields {
  std::optional<std::string> error_name;
  std::optional<std::string> error_message;  // free text: only diag_log fills it
  std::optional<std::uint64_t> status;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> count;
  std::optional<std::string> table;
  std::optional<std::string> outcome;
  std::optional<std::string> code;
  std::optional<std::string> phase;
};

// The value as a short token (1 to 31 ASCII letters, digits or '_', unchanged by
// scrubbing), or nothing.
[[nodiscard]] std::optional<std::string> token(std::string_view value);

// Appends one scrubbed JSON line to the diagnostics log. Never fails; an event with
// an invalid name, or one logged before the log is set up, is dropped.
void event(Level level, std::string_view name, Fields fields = {});

}  // namespace diagnostics
