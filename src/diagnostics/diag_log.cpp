#include "src/diagnostics/diag_log.hpp"

#include "src/diagnostics/scrub.hpp"

namespace diagnostics {
namespace {

constexpr std::size_t kScrubChars = 1600;   // bounds the scrubber's work
constexpr std::size_t kMessageChars = 200;  // bounds what reaches the log

std::optional<std::string> text_token(const nlohmann::json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return token(it->get_ref<const std::string&>());
}

// Only non-negative integers up to 2^64-1: the JSON reader keeps a number with a
// fraction or exponent (1.0, 1e3) as a float and one past 2^64-1 as a float too.
std::optional<std::uint64_t> number(const nlohmann::json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

Level level_from_text(std::string_view text) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  return Level::Info;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

Fields fields_from_json(const nlohmann::json& fields) {
  Fields out;
  if (!fields.is_object()) return out;
  out.error_name = text_token(fields, "error_name");
  if (auto it = fields.find("error_message"); it != fields.end() && it->is_string()) {
    const std::string scrubbed = scrub(first_chars(it->get_ref<const std::string&>(), kScrubChars));
    out.error_message = std::string(first_chars(scrubbed, kMessageChars));
  }
  out.status = number(fields, "status");
  out.duration_ms = number(fields, "duration_ms");
  out.count = number(fields, "count");
  out.table = text_token(fields, "table");
  out.outcome = text_token(fields, "outcome");
  out.code = text_token(fields, "code");
  out.phase = text_token(fields, "phase");
  return out;
}

void diag_log(std::string_view event_name, std::string_view level, const nlohmann::json& fields) {
  diag_log(event_name, level, fields_from_json(fields));
}

void diag_log(std::string_view event_name, std::string_view level, Fields fields) {
  event(level_from_text(level), event_name, std::move(fields));
}

}  // namespace diagnostics
