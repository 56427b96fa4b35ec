// The structured query of a mail search and the two stages that answer it: SQL conditions
// that pick candidate threads (free text through the blind-token index, the rest on the
// mail tables), and the test of an opened thread document that every candidate must pass.
// The SQL stage may only over-select; the document test decides, so results don't depend
// on how far the indexer has got.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/search_index/tokens.hpp"

namespace vemo::local_mail::search {

// A time range compared as text with the stored RFC 3339 stamps: `from` inclusive, `to`
// exclusive; neither is validated.
struct DateRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

struct SearchQuery {
  std::optional<std::string> term;  // every word must match
  std::optional<std::string> from;  // in a sender's address or name
  std::optional<std::string> to;    // in a "to" or "cc" recipient's address or name
  std::optional<DateRange> date;    // on the thread's last update (else creation)
  std::optional<bool> pinned;
  std::optional<bool> archived;  // the done flag
  std::optional<bool> files;     // whether the thread has an attachment
  std::vector<std::string> tag;  // tag names, each a condition of its own
  bool any = false;              // "or": any condition instead of all
  // Filled by the command, never read from JSON: the ids of the tags each name found.
  std::vector<std::vector<std::string>> tag_ids;
};

// Reads the "query" argument: an object whose listed keys have the types the interface
// sends (unknown keys ignored); "date" is an object {"from", "to"} or a two-element array.
// Throws nlohmann's type_error / std::invalid_argument on a wrong type, which the router
// turns into its argument error.
void from_json(const nlohmann::json& j, SearchQuery& query);

// The candidate condition over the thread row `t`, conditions joined by AND (OR with
// `any`); "1 = 1" when the query has none. The free-text condition also admits every
// thread still waiting to be indexed. Names are compared through the `unicode_lower` SQL
// function, the same lower-casing as the needle.
[[nodiscard]] rows::Condition candidates(const SearchQuery& query,
                                         const search_index::tokens::IndexKey& key);

// Whether an opened thread document meets the query. A query word of three or more
// characters matches a word it begins; a shorter one only an equal word, as the index
// matches it.
[[nodiscard]] bool matches(const nlohmann::json& document, const SearchQuery& query);

// Whether a participant of that role in one of the document's messages has the needle
// (trimmed, lower-cased) in its address or name.
[[nodiscard]] bool mentions(const nlohmann::json& document, std::string_view role,
                            std::string_view needle);

}  // namespace vemo::local_mail::search
