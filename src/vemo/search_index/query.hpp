// The free-text part of a search: the words of a query and the index expression that finds
// the threads holding all of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/search_index/tokens.hpp"

namespace vemo::search_index::query {

// The words of the text, lower-cased, in text order. The index, the match expression and
// the search post-filter all split text with this one rule: a word is a maximal run of
// Alphabetic characters and numbers (Nd, Nl, No), lower-cased as a whole with the full
// Unicode mapping; everything else separates words.
[[nodiscard]] std::vector<std::string> terms(std::string_view text);

// The FTS5 MATCH expression for the query text under the key, or nothing when the text holds
// no word. A word of three or more characters matches every indexed word that begins with
// its first (up to six) characters; a word of one or two characters only an equal word;
// every word must match.
[[nodiscard]] std::optional<std::string> match_expression(const tokens::IndexKey& key,
                                                          std::string_view text);

}  // namespace vemo::search_index::query
