#include "src/vemo/search_index/query.hpp"

#include "src/vemo/search_index/words.hpp"

namespace vemo::search_index::query {

std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> out;
  words::WordSplitter split(text);
  std::string_view word;
  while (split.next(word)) out.emplace_back(word);
  return out;
}

std::optional<std::string> match_expression(const tokens::IndexKey& key, std::string_view text) {
  std::string out;
  words::WordSplitter split(text);
  std::string_view word;
  bool any = false;
  while (split.next(word)) {
    if (any) out += " AND ";
    any = true;
    // The column names are those of the index table: "prefixes" holds the prefix tokens of
    // the first 3 to 6 characters of every word, "words" the tokens of whole words.
    if (words::char_count(word) >= 3) {
      out += "prefixes : \"";
      key.append_token(out, tokens::kPrefixKind, word.substr(0, words::head_bytes(word, 6)));
    } else {
      out += "words : \"";
      key.append_token(out, tokens::kWordKind, word);
    }
    out += '"';
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace vemo::search_index::query
