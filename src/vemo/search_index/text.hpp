// The searchable text of a thread: its opened subjects and message texts as one plain text,
// HTML bodies reduced to their visible character data. The indexer and the search
// post-filter both read a thread through searchable_text, so they always see the same words.
//
// The HTML reduction is deliberately small and exact rather than a real HTML parser: every
// tag and comment becomes one space, the content of head, script, style and title elements
// is dropped, and a short fixed set of character references is decoded. It runs in time
// linear in the body and its output is never longer than the body, whatever the input.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::search_index::text {

// What a subject that could not be opened reads as; such a subject adds nothing.
inline constexpr std::string_view kUndecryptable = "(Unable to decrypt)";

// The searchable text of a thread document (opened fields): the thread's subject, then for
// each message its subject and its text, or when the text is only white space its body
// (reduced from HTML unless "isHtml" is false), joined by "\n". Never fails: keys that are
// missing or of another type add no part.
[[nodiscard]] std::string searchable_text(const nlohmann::json& document);

// Appends the character data `data` to `out`, decoding the character references that
// decode_entity knows (a name of 1 to 10 bytes between "&" and ";"); anything else is
// copied unchanged.
void push_text(std::string& out, std::string_view data);

// The character that "&" name ";" stands for: lt, gt, amp, nbsp (a plain space), quot,
// apos, and numeric references "#" digits or "#x"/"#X" hex digits (a "+" may lead) naming a
// Unicode scalar value, U+0000 included. Case-sensitive; anything else gives nothing.
[[nodiscard]] std::optional<char32_t> decode_entity(std::string_view name);

// Given the text after an opening "<!--", the number of bytes up to and including the end
// of the comment: 1 for ">", 2 for "->", else through the first "-->" or "--!>", else the
// whole text (an unclosed comment runs to the end).
[[nodiscard]] std::size_t comment_length(std::string_view rest);

}  // namespace vemo::search_index::text
