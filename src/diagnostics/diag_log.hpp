// The interface's own diagnostics events ("diag_log"): the interface picks name, level
// and fields; only known fields of the right type pass, text fields as tokens, and the
// one free-text field scrubbed and cut.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/diagnostics/event.hpp"

namespace diagnostics {

// "error" and "warn" as themselves; any other text (case included) is info.
[[nodiscard]] Level level_from_text(std::string_view text);

// The Fields that `fields` (a JSON object) gives; unknown keys and values of other types
// are left out.
[[nodiscard]] Fields fields_from_json(const nlohmann::json& fields);

// At most `max_chars` Unicode characters of `text` (cut on a character boundary).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The command body: writes the event (or drops it silently). Never fails.
void diag_log(std::string_view event_name, std::string_view level, const nlohmann::json& fields);
// The same with the fields already read (the command reads them as its argument, so the
// interface's object is looked at once and never copied).
void diag_log(std::string_view event_name, std::string_view level, Fields fields);

}  // namespace diagnostics
