/*
 * Turns a named event and its optional fields into one line of JSON and submits it to the logging
 * facade under the target "diag". event takes the time, stops if the facade has that level
 * switched off, then has event_line check the name and build the text; a refused name means
 * nothing is submitted. token and kind_token make short identifiers out of raw values, so they run
 * earlier, while the caller fills Fields. The functions keep no state between calls.
 */
#include "src/diagnostics/event.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "src/diagnostics/scrub.hpp"
#include "vemo-sync-core/src/base/logging.hpp"

namespace diagnostics {
namespace {

namespace logging = vemo_sync_core::logging;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Writes a quoted JSON string. The loop variable must stay unsigned: as a signed char, a UTF-8
// byte of 0x80 or more would be negative, pass the test for c < 0x20 and be escaped as a control
// character. As it is, such bytes are copied and multi-byte characters survive.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Puts the comma in front, so it may only follow an earlier member; event_line writes the fixed
// members first.
void append_key(std::string& out, std::string_view key) {
  out += ',';
  append_string(out, key);
  out += ':';
}

void text_field(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  append_key(out, key);
  append_string(out, *v);
}

void number_field(std::string& out, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  append_key(out, key);
  out += std::to_string(*v);
}

logging::Level facade_level(Level level) {
  switch (level) {
    case Level::Error:
      return logging::Level::Error;
    case Level::Warn:
      return logging::Level::Warn;
    case Level::Info:
      break;
  }
  return logging::Level::Info;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      break;
  }
  return "info";
}

// Whether scrub would change a text made only of ASCII letters, digits, '_' and '.' (what
// names and tokens are checked to be first). Of the scrubber's steps only the opaque-token
// one can match such a text (the others need ':', '@', "://", '<' or a dotted number after
// a boundary, and a name segment cannot begin with a digit; a token has no '.'): so scrub
// changes it exactly when it holds a run of 32 or more characters other than '.'. This
// saves running six patterns over every event name.
bool scrub_changes_identifier(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = c == '.' ? 0 : run + 1;
    if (run >= 32) return true;
  }
  return false;
}

}  // namespace

// The limit of 31 lies one below the run of 32 characters that the scrubber takes for an opaque
// token. A longer value is refused whole, not shortened.
std::optional<std::string> token(std::string_view value) {
  // ASCII only, so bytes and characters count alike.
  if (value.empty() || value.size() > 31) return std::nullopt;
  for (char c : value) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (scrub_changes_identifier(value)) return std::nullopt;
  return std::string(value);
}

// "Timeout(30)" gives "Timeout". Text that begins with another character, such as "(", leaves an
// empty run, which token refuses.
std::optional<std::string> Fields::kind_token(std::string_view debug_text) {
  std::size_t n = 0;
  while (n < debug_text.size() && is_token_char(debug_text[n])) ++n;
  return token(debug_text.substr(0, n));
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // True at the start and after each '.', while a segment still needs its first letter. This one
  // flag refuses ".a" and "a..b" at the dot and "a." after the loop.
  bool segment_start = true;
  for (char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (segment_start) {
      if (c < 'a' || c > 'z') return false;
      segment_start = false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  if (segment_start) return false;  // trailing '.'
  return !scrub_changes_identifier(name);
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so a clock before 1970 gives a negative remainder. For -1 ms,
  // secs is 0 and frac is -1; borrowing a second makes them -1 and 999, which prints as
  // 23:59:59.999 on the last day of 1969.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<std::string> event_line(std::string_view time, Level level, std::string_view name,
                                      const Fields& fields) {
  if (!valid_event_name(name)) return std::nullopt;
  std::string out;
  out.reserve(128);
  out += "{\"time\":";
  append_string(out, time);
  out += ",\"level\":\"";
  out += level_text(level);
  out += "\",\"service\":\"app\",\"event\":";
  append_string(out, name);
  text_field(out, "error_name", fields.error_name);
  text_field(out, "error_message", fields.error_message);
  number_field(out, "status", fields.status);
  number_field(out, "duration_ms", fields.duration_ms);
  number_field(out, "count", fields.count);
  text_field(out, "table", fields.table);
  text_field(out, "outcome", fields.outcome);
  text_field(out, "code", fields.code);
  text_field(out, "phase", fields.phase);
  out += '}';
  return out;
}

void event(Level level, std::string_view name, Fields fields) {
  const std::string time = utc_now_text();
  // Tested before the line is built, so a level that is switched off costs no formatting.
  if (!logging::enabled(facade_level(level))) return;
  auto line = event_line(time, level, name, fields);
  if (!line) return;
  // The target must stay "diag": DiagLogger::enabled lets no other target into the log file.
  logging::write(facade_level(level), "diag", std::move(*line));
}

}  // namespace diagnostics
