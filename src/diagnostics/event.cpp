// Placeholder until the diagnostics log lands: events are dropped.
#include "src/diagnostics/event.hpp"

namespace diagnostics {

std::optional<std::string> token(std::string_view value) {
  if (value.empty() || value.size() > 31) return std::nullopt;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(value);
}

void event(Level, std::string_view, Fields) {}

}  // namespace diagnostics
