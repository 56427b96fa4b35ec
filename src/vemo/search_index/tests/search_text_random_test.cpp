// Random and hostile input for the search text code: random bytes and random HTML made of
// the pieces the reducer reacts to. Nothing may crash, the text never outgrows its input,
// every token is well formed, and the linear scans agree with a literal reading of the rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "src/vemo/search_index/query.hpp"
#include "src/vemo/search_index/text.hpp"
#include "src/vemo/search_index/tokens.hpp"
#include "src/vemo/search_index/words.hpp"

namespace vemo::search_index {
namespace {

using json = nlohmann::json;

// The rules read literally (searches to the end of the text), to compare the bounded scans of
// the real code against.
std::size_t literal_comment_length(std::string_view rest) {
  if (rest.starts_with('>')) return 1;
  if (rest.starts_with("->")) return 2;
  const auto a = rest.find("-->");
  const auto b = rest.find("--!>");
  std::size_t best = rest.size();
  if (a != std::string_view::npos) best = std::min(best, a + 3);
  if (b != std::string_view::npos) best = std::min(best, b + 4);
  return best;
}

std::string literal_push_text(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto amp = data.find('&', pos);
    if (amp == std::string_view::npos) return out.append(data.substr(pos));
    out.append(data.substr(pos, amp - pos));
    const auto semi = data.find(';', amp + 1);
    if (semi != std::string_view::npos && semi - amp >= 2 && semi - amp <= 11) {
      if (auto c = text::decode_entity(data.substr(amp + 1, semi - amp - 1))) {
        words::append_utf8(out, *c);
        pos = semi + 1;
        continue;
      }
    }
    out += '&';
    pos = amp + 1;
  }
}

bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = words::decode(s, i);
    if (!d.ok) return false;
    i += d.length;
  }
  return true;
}

bool is_token(const std::string& t) {
  return t.size() == tokens::kTokenLength &&
         t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Checks every invariant of one input, as a text, as an HTML body and as a plain body.
void check(const tokens::IndexKey& key, const std::string& input, std::mt19937_64& rng) {
  std::string pushed;
  text::push_text(pushed, input);
  ASSERT_LE(pushed.size(), input.size());
  ASSERT_EQ(pushed, literal_push_text(input));
  ASSERT_LE(text::comment_length(input), input.size());
  ASSERT_EQ(text::comment_length(input), literal_comment_length(input));
  (void)text::decode_entity(std::string_view(input).substr(0, rng() % 12));

  const json html = {{"messages", json::array({{{"body", input}}})}};
  const std::string reduced = text::searchable_text(html);
  ASSERT_LE(reduced.size(), input.size());
  const json plain = {
      {"subject", input},
      {"messages", json::array({{{"text", input}, {"body", input}, {"isHtml", false}}})}};
  ASSERT_EQ(text::searchable_text(plain), input + "\n" + input) << "text part missing";

  for (const std::string* s : {&input, &reduced}) {
    const auto terms = query::terms(*s);
    const auto doc = tokens::document(key, *s);
    ASSERT_EQ(doc.words.size(), terms.size());
    std::size_t prefixes = 0;
    for (const auto& w : terms) {
      ASSERT_FALSE(w.empty());
      ASSERT_TRUE(well_formed(w));
      const std::size_t n = words::char_count(w);
      prefixes += n < 3 ? 0 : std::min<std::size_t>(n, 6) - 2;
    }
    ASSERT_EQ(doc.prefixes.size(), prefixes);
    for (const auto& t : doc.words) ASSERT_TRUE(is_token(t));
    for (const auto& t : doc.prefixes) ASSERT_TRUE(is_token(t));
    ASSERT_EQ(query::match_expression(key, *s).has_value(), !terms.empty());
  }
}

// clang-format off
const std::vector<std::string> kPieces = {
    "<", ">", "/", "!", "-", "--", "<!--", "-->", "--!>", "<!-->", "&", ";", "#", "#x", "+",
    "&amp;", "&lt;", "&#", "&#x", "&#0;", "&#65;", "&#x1F600;", "&#xD800;", "&nbsp;", "0", "9",
    "F", "<script>", "</script>", "<style>", "</style >", "<title>", "</TITLE>", "<head>",
    "</head>", "<br/>", "<p>", "</p>", " ", "\t", "\u3000", "\u00A0", "a", "Word", "\u03A3",
    "\u0130", "\u00C9", "e\u0301", "\u4E16", "\u0663", "\xFF", "\xC3", "\xED\xA0\x80",
    "\xF4\x90", "'", "_", "\n",
};
// clang-format on

TEST(SearchTextRandom, RandomBytesAndHtmlNeverBreakTheRules) {
  std::mt19937_64 rng(0x5eed7a12);
  const auto key = tokens::IndexKey::derive(std::vector<std::uint8_t>(32, 7));
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    ASSERT_NO_FATAL_FAILURE(check(key, bytes, rng)) << "random bytes #" << i;
  }
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    const std::size_t count = rng() % 60;
    for (std::size_t k = 0; k < count; ++k) html += kPieces[rng() % kPieces.size()];
    ASSERT_NO_FATAL_FAILURE(check(key, html, rng)) << "random html #" << i << ": " << html;
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SearchTextRandom, HostileBodiesStayLinearAndBounded) {
  const auto key = tokens::IndexKey::derive(std::vector<std::uint8_t>(32, 9));
  const std::vector<std::string> bodies = {
      repeat("&", 1 << 20),                 // references that never end
      repeat("&#x10FFFF", 100000) + ";",    // names that are always too long
      repeat("<!---->", 150000),            // many comments, no "--!>" anywhere
      repeat("<!--", 200000),               // one comment that never ends
      repeat("<div>", 200000),              // deep nesting
      repeat("<", 1 << 20),                 // tags that never close
      repeat("<script>", 100000) + "tail",  // skipping that never ends
      repeat("\u03A3", 300000),             // one huge word through the full mapping
      repeat("a", 1 << 20),                 // one huge ASCII word
      repeat("\xFF", 1 << 20),              // nothing but ill-formed bytes
  };
  for (const auto& body : bodies) {
    const auto text = text::searchable_text(json{{"messages", json::array({{{"body", body}}})}});
    ASSERT_LE(text.size(), body.size());
    const auto doc = tokens::document(key, text);
    const auto terms = query::terms(text);
    ASSERT_EQ(doc.words.size(), terms.size());
    for (const auto& w : terms) ASSERT_TRUE(well_formed(w));
  }
  // Many small messages: the text grows with the thread, not with its square.
  json many = {{"subject", "s"}, {"messages", json::array()}};
  for (int i = 0; i < 50000; ++i) {
    many["messages"].push_back({{"subject", "re"}, {"text", ""}, {"body", "<p>x&amp;y</p>"}});
  }
  EXPECT_EQ(text::searchable_text(many).size(), 1 + 50000 * (3 + 6));
  // The huge sigma word lower-cases as a whole: medial sigmas and one final sigma.
  const auto sigma = query::terms(repeat("\u03A3", 1000));
  ASSERT_EQ(sigma.size(), 1u);
  EXPECT_EQ(sigma[0], repeat("\u03C3", 999) + "\u03C2");
}

}  // namespace
}  // namespace vemo::search_index
