// The searchable text of a thread: which fields make its parts, the HTML reduction, the
// character references and the comment ends.
#include "src/vemo/search_index/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vemo::search_index::text {
namespace {

using json = nlohmann::json;

// Puts the body in a lone message with no subject, text or isHtml flag. A missing flag means HTML,
// so the result is the reduced body alone, with no newline joined to it.
std::string reduced(std::string_view body) {
  return searchable_text(json{{"messages", json::array({{{"body", body}}})}});
}

TEST(SearchableText, PartsOfAThread) {
  struct Case {
    const char* name;
    json document;
    std::string expected;
  };
  // A message subject equal to this placeholder adds no part, not even an empty one: the first
  // case expects no blank line where the second message's subject would stand.
  const json placeholder = std::string(kUndecryptable);
  // Parts are joined by single newlines and an empty subject still counts as a part, so ""
  // followed by "a" gives "\na". Only a boolean false in isHtml keeps a body verbatim; the string
  // "false" does not.
  const std::vector<Case> cases = {
      {"subjects_text_and_reduced_body",
       {{"subject", "Plans"},
        {"messages",
         {{{"subject", "Re: Plans"}, {"text", "See you"}, {"body", "<b>ignored</b>"}},
          {{"subject", placeholder},
           {"text", " \t\u3000"},
           {"body", "<p>x</p>"},
           {"isHtml", true}}}}},
       "Plans\nRe: Plans\nSee you\n x "},
      {"placeholders_leave_one_empty_part",
       {{"subject", placeholder},
        {"messages", {{{"subject", placeholder}, {"text", ""}, {"body", ""}, {"isHtml", true}}}}},
       ""},
      {"empty_subject_is_a_part", {{"subject", ""}, {"messages", {{{"text", "a"}}}}}, "\na"},
      {"text_is_taken_whole", {{"messages", {{{"text", "  a &lt; <b> "}}}}}, "  a &lt; <b> "},
      {"plain_body_verbatim",
       {{"messages", {{{"body", "<b>&lt;</b>"}, {"isHtml", false}}}}},
       "<b>&lt;</b>"},
      {"html_flag_missing_null_true_or_other",
       {{"messages",
         {{{"body", "<b>&lt;</b>"}},
          {{"body", "<b>&lt;</b>"}, {"isHtml", nullptr}},
          {{"body", "<b>&lt;</b>"}, {"isHtml", true}},
          {{"body", "<b>&lt;</b>"}, {"isHtml", "false"}}}}},
       " < \n < \n < \n < "},
      {"no_text_and_no_string_body_adds_nothing",
       {{"subject", "s"},
        {"messages", {{{"text", 5}, {"body", json::array()}}, {{"body", nullptr}}}}},
       "s"},
      {"wrong_shapes",
       {{"subject", 7}, {"messages", {{"subject", "not an array of objects"}}}},
       ""},
      {"messages_not_an_array", {{"subject", "only"}, {"messages", "x"}}, "only"},
      {"not_an_object", json::array({"subject", "x"}), ""},
      {"non_space_includes_ill_formed_bytes",
       {{"messages", {{{"text", "\xFF"}, {"body", "b"}}}}},
       "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchable_text(c.document), c.expected) << c.name;
}

TEST(SearchableText, HtmlReduction) {
  // Every closed tag or comment leaves one space, even inside skipped content:
  // "<style>a</b></script>b</style>c" holds four tags and gives four spaces before "c". An
  // unclosed tag drops the rest without a space, while an unclosed comment still leaves one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>c</b>d", "a c d"},
      {"x<br>y", "x y"},
      {"<style>p{color:red}</style>Hi", "  Hi"},
      {"<script/>Hi", " Hi"},
      {"<script />Hi", " Hi"},
      {"<TITLE>t</TITLE>x", "  x"},
      {"<  Title\t>t</title >x", "  x"},
      {"<header>h</header>", " h "},
      {"<head><title>T</title></head>body", "    body"},
      {"<style>a</b></script>b</style>c", "    c"},
      {"<script>never closed", " "},
      {"<script>a</ script>b", "  "},
      {"<script>a<//script>b", "  b"},
      {"<script>a</script x>b", "  b"},
      {"a < b > c", "a   c"},
      {"a<b", "a"},
      {"<!-->x", " x"},
      {"<!--->x", " x"},
      {"<!--a--!>x", " x"},
      {"<!--a-->x", " x"},
      {"<!--a--->x", " x"},
      {"a<!--never", "a "},
      {"<style><!--x-->y</style>z", "   z"},
      {"<!-- <script> -->after", " after"},
      {"&lt;&gt;", "<>"},
      {"<p title=\"a>b\">x</p>", " b\">x "},  // the first ">" ends a tag, quoted or not
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(reduced(body), expected) << body;
}

TEST(SearchableText, CharacterReferences) {
  // Decoding is a single pass, so the "&" made from "&amp;" never starts another reference. After
  // a failed reference the scan resumes right behind its "&", which is how "&a&lt;" still yields
  // "&a<".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&lt;b&gt;", "<b>"},
      {"&amp;lt;", "&lt;"},
      {"&&amp;", "&&"},
      {"&LT; &copy; &;", "&LT; &copy; &;"},
      {"&#233;&#xE9;&#Xe9;", "\u00E9\u00E9\u00E9"},
      {"&#+65;&#x+41;", "AA"},
      {"&#000000065;", "A"},               // a name of exactly 10 bytes
      {"&#0000000065;", "&#0000000065;"},  // 11 bytes: literal
      {"&#0;", std::string(1, '\0')},
      {"&#xD800;&#xDFFF;&#x110000;", "&#xD800;&#xDFFF;&#x110000;"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#; &#x; &#+; &#-65; &#6 5; &#x4G;", "&#; &#x; &#+; &#-65; &#6 5; &#x4G;"},
      {"a&nbsp;b &quot;q&quot; &apos;", "a b \"q\" '"},
      {"&a&lt;", "&a<"},
      {"&amp", "&amp"},
      {"tail &", "tail &"},
  };
  for (const auto& [data, expected] : cases) {
    // The leading "=" shows that push_text appends to its output and keeps what was there.
    std::string out = "=";
    push_text(out, data);
    EXPECT_EQ(out, "=" + expected) << data;
    // No input here has a raw "<", so a whole body must reduce to the same text. It also proves
    // that a decoded "<b>" is not taken for a tag.
    EXPECT_EQ(reduced(data), expected) << data;
  }
}

TEST(SearchableText, DecodeEntityNumbers) {
  EXPECT_EQ(decode_entity("#4294967295"), std::nullopt);  // fits 32 bits, not a scalar value
  EXPECT_EQ(decode_entity("#4294967296"), std::nullopt);  // does not fit 32 bits
  // The name has 16 bytes and still decodes: the limit of 10 bytes belongs to push_text, not to
  // decode_entity.
  EXPECT_EQ(decode_entity("#x00000000000041"), U'A');     // leading zeros never overflow
  EXPECT_EQ(decode_entity("#++65"), std::nullopt);
  // One plus sign is allowed, but only directly before the digits: "#x+41" decodes and "#+x41"
  // does not.
  EXPECT_EQ(decode_entity("#+x41"), std::nullopt);
  EXPECT_EQ(decode_entity("#x"), std::nullopt);
  EXPECT_EQ(decode_entity("#1114111"), U'\U0010FFFF');
  EXPECT_EQ(decode_entity("#1114112"), std::nullopt);
  EXPECT_EQ(decode_entity("Amp"), std::nullopt);
}

TEST(SearchableText, CommentEnds) {
  // The input is what follows "<!--" and the result counts the bytes up to and including the end
  // of the comment. The earliest end wins, so "a--!>b-->" gives 5; without an end the whole input
  // counts, as in "never" with 5.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {">rest", 1},     {"->rest", 2},    {"a-->b", 4}, {"a--!>b", 5}, {"--!>", 4},
      {"a--!>b-->", 5}, {"a-->b--!>", 4}, {"--->", 4},  {"---!>", 5},  {"-- >", 4},
      {"", 0},          {"never", 5},     {"-", 1},     {"--", 2},     {"--!", 3},
  };
  for (const auto& [rest, count] : cases) EXPECT_EQ(comment_length(rest), count) << rest;
}

}  // namespace
}  // namespace vemo::search_index::text
