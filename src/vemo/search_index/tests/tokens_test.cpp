// Words, tokens and match expressions. Token lists are checked against an independent
// computation in Python (hmac + hashlib): it derives the index key from the same material
// and hashes the expected words and their prefixes itself.
#include "src/vemo/search_index/tokens.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/vemo/search_index/query.hpp"
#include "src/vemo/search_index/text.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo::search_index {
namespace {

using tokens::IndexKey;
using Words = std::vector<std::string>;

// Hashes with Python's own HKDF (written with hmac) and slices prefixes by code points.
// Input on stdin, one job per line, every hex field led by "x" so that none is empty:
// "<material> <kind char> <text>" prints one token; "<material> doc <word>..." prints the
// word tokens, a "|", then the prefix tokens.
constexpr const char* kOracle = R"PY(
import hashlib, hmac, sys
LABEL = b'vemo-search-index-key-v1'
def derive(material):
    prk = hmac.new(b'\0' * 32, material, hashlib.sha256).digest()
    return hmac.new(prk, LABEL + b'\x01', hashlib.sha256).digest()
def token(key, kind, data):
    return hmac.new(key, kind + data, hashlib.sha256).digest()[:10].hex()
for line in sys.stdin:
    parts = line.split()
    h = lambda f: bytes.fromhex(f[1:])
    key = derive(h(parts[0]))
    if parts[1] == 'doc':
        words = [h(w).decode('utf-8') for w in parts[2:]]
        prefixes = [token(key, b'p', w[:k].encode()) for w in words for k in range(3, min(len(w), 6) + 1)]
        print(' '.join([token(key, b'w', w.encode()) for w in words]) + '|' + ' '.join(prefixes))
    else:
        print(token(key, parts[1].encode(), h(parts[2])))
)PY";

// Lower-case digits, two per byte, to match what Python's hex() prints in the oracle.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative and c >>
  // 4 would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One hex field of an oracle job.
std::string field(std::string_view bytes) { return "x" + hex(bytes); }

// Joins with single spaces, as the oracle does. The separator depends on the output being
// non-empty, so the items must not be empty; an empty list gives "".
std::string join(const Words& list) {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Runs the oracle over all jobs at once; the test fails (never skips) without python3.
Words run_oracle(const std::vector<std::string>& jobs) {
  tarnwick_test_support::TempDir dir;
  const auto script = dir.path() / "oracle.py";
  const auto input = dir.path() / "jobs.txt";
  // The temporary stream is destroyed at the end of the statement, so the script is flushed and
  // closed before Python opens it.
  std::ofstream(script) << kOracle;
  {
    // The enclosing block closes this stream before the command runs; otherwise the last jobs
    // could still sit in its buffer.
    std::ofstream in(input);
    for (const auto& job : jobs) in << job << '\n';
  }
  // popen gives a pipe in one direction only, so the jobs reach the script through a redirected
  // file and the pipe carries its output. The quotes keep a path with spaces in one piece.
  const std::string command = "python3 '" + script.string() + "' < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start python3";
    // The empty result also stops the callers, which assert the number of lines before they index
    // into them.
    return {};
  }
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Called after the output has been read to its end, since a child blocked on a full pipe would
  // never exit.
  const int status = ::pclose(pipe);
  // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the Python token oracle failed (is python3 installed?): " << command;
  Words lines;
  std::size_t start = 0;
  // Each print ends in a newline, so every job yields one entry and the order of the jobs is kept.
  // Text after the last newline would be dropped.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

const std::string kMaterial = "0123456789abcdef0123456789ABCDEF";  // stands in for a data key

// Takes the characters of the string as raw key bytes; nothing is decoded from hex.
IndexKey key_of(std::string_view material) {
  return IndexKey::derive(vemo_client::crypto::as_bytes(material));
}

struct WordCase {
  const char* name;
  std::string input;
  bool html;  // the input is a message's HTML body, taken through the searchable text
  // The expected words in text order, lower-cased and with repeats kept. The oracle hashes this
  // list too, so a wrong entry fails both the splitting test and the token test.
  Words words;
};

const std::vector<WordCase>& word_cases() {
  static const std::vector<WordCase> cases = {
      {"empty", "", false, {}},
      {"only_separators", "  -- !! ... _ ", false, {}},
      {"hyphen", "e-mail", false, {"e", "mail"}},
      {"underscore", "snake_case", false, {"snake", "case"}},
      {"digits", "3rd 2024, x\u00B2", false, {"3rd", "2024", "x\u00B2"}},
      {"capitals_count_characters", "\u00C9COLE", false, {"\u00E9cole"}},
      {"combining_mark_splits", "e\u0301cole \u00E9t\u00E9", false, {"e", "cole", "\u00E9t\u00E9"}},
      {"final_sigma",
       "\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3",
       false,
       {"\u03BF\u03B4\u03BF\u03C2", "\u03C3\u03B1\u03C2"}},
      {"capital_i_with_dot", "\u0130STANBUL", false, {"i\u0307stanbul"}},
      {"apostrophes",
       "don't l\u2019\u00E9t\u00E9 O'Neil",
       false,
       {"don", "t", "l", "\u00E9t\u00E9", "o", "neil"}},
      {"mixed_scripts",
       "Tarnwick\u041F\u0440\u0438\u0432\u0435\u0442 \u4E16\u754C "
       "mail\u0645\u0631\u062D\u0628\u0627",
       false,
       {"tarnwick\u043F\u0440\u0438\u0432\u0435\u0442", "\u4E16\u754C",
        "mail\u0645\u0631\u062D\u0628\u0627"}},
      {"digits_of_other_scripts",
       "\u0663\u0664\u0665 \u0967\u0968 \u216B \u00BD",
       false,
       {"\u0663\u0664\u0665", "\u0967\u0968", "\u217B", "\u00BD"}},
      {"other_separators",
       "foo\u00A0bar\u200Bbaz\U0001F600qux\u3000end",
       false,
       {"foo", "bar", "baz", "qux", "end"}},
      {"ill_formed_utf8",
       "ab\xFF"
       "cd\xC3 e\xED\xA0\x80"
       "f\xC0\xAF"
       "g",
       false,
       {"ab", "cd", "e", "f", "g"}},
      {"html_skipped_elements",
       "<html><HEAD><title>Secret plan</title><style>p{color:red}</style></head>"
       "<body><script>var x=1;</script><p>Hello <b>W</b>orld</p><!-- hidden -->"
       "<Title>gone</Title><header>kept</header></body></html>",
       true,
       {"hello", "w", "orld", "kept"}},
      {"html_entities",
       "caf&#233; &lt;tag&gt; fish&amp;chips &amp;lt; a&nbsp;b &#x3A3;&#X3a3; &copy; &LT;x",
       true,
       {"caf\u00E9", "tag", "fish", "chips", "lt", "a", "b", "\u03C3\u03C2", "copy", "lt", "x"}},
      {"html_comments",
       "one<!-->two<!--->three<!-- x --!>four<!-- y -->five<!-- never six",
       true,
       {"one", "two", "three", "four", "five"}},
  };
  return cases;
}

// Plain cases go to the tokenizer untouched; HTML cases are first reduced as the body of a single
// message, so that tags, skipped elements and references are resolved before the words are split.
std::string text_of(const WordCase& c) {
  if (!c.html) return c.input;
  return text::searchable_text(
      nlohmann::json{{"messages", nlohmann::json::array({{{"body", c.input}}})}});
}

TEST(SearchWords, SplitAndLowerCase) {
  for (const auto& c : word_cases()) {
    EXPECT_EQ(query::terms(text_of(c)), c.words) << c.name;
  }
}

// The oracle is given the expected words, not the output of query::terms, so a match confirms
// splitting, lower-casing, prefix choice and hashing together. For "snake" it hashes the word and
// the prefixes "sna", "snak" and "snake".
TEST(SearchTokens, DocumentTokensMatchAnIndependentComputation) {
  const auto key = key_of(kMaterial);
  std::vector<std::string> jobs;
  for (const auto& c : word_cases()) {
    // A case without words sends a job that ends at "doc". The oracle answers with a bare "|",
    // which is also what two empty lists join to below.
    std::string job = field(kMaterial) + " doc";
    for (const auto& w : c.words) job += " " + field(w);
    jobs.push_back(job);
  }
  const Words expected = run_oracle(jobs);
  // Fatal, because the loop reads expected[i] for every case.
  ASSERT_EQ(expected.size(), word_cases().size());
  for (std::size_t i = 0; i < word_cases().size(); ++i) {
    const auto& c = word_cases()[i];
    const auto doc = tokens::document(key, text_of(c));
    EXPECT_EQ(join(doc.words) + "|" + join(doc.prefixes), expected[i]) << c.name;
    for (const auto* list : {&doc.words, &doc.prefixes}) {
      for (const auto& t : *list) {
        EXPECT_EQ(t.size(), tokens::kTokenLength) << c.name;
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
      }
    }
  }
}

TEST(SearchTokens, TokenOfAnyBytesMatchesAnIndependentComputation) {
  // Key material of 0, 2, 32 and 100 bytes shows that derivation takes any length. Strings with a
  // zero byte or raw bytes are built with an explicit length, since a plain literal would be cut
  // at the first zero: "raw\xff\0bytes" has 10 bytes.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {std::string(32, '\0'), ""},
      {kMaterial, "hello"},
      {std::string("\x01\xff", 2), std::string("raw\xff\0bytes", 10)},
      {std::string(), "empty material"},
      {std::string(100, 'm'), "long material"},
  };
  std::vector<std::string> jobs;
  for (const auto& [material, text] : inputs) {
    for (char kind : {tokens::kWordKind, tokens::kPrefixKind, tokens::kKeyCheckKind}) {
      jobs.push_back(field(material) + " " + kind + " " + field(text));
    }
  }
  const Words expected = run_oracle(jobs);
  ASSERT_EQ(expected.size(), jobs.size());
  // Walks the answers in the order in which the jobs were made, material first and kind second.
  // Both pairs of loops must keep the same order or the tokens are compared with the wrong
  // answers.
  std::size_t i = 0;
  for (const auto& [material, text] : inputs) {
    const auto key = key_of(material);
    for (char kind : {tokens::kWordKind, tokens::kPrefixKind, tokens::kKeyCheckKind}) {
      EXPECT_EQ(key.token(kind, text), expected[i++]) << hex(material) << " " << kind;
    }
  }
}

TEST(SearchTokens, DeriveAgreesWithTheLibraryHkdf) {
  // The same derivation through the client library's HKDF (OpenSSL) and HMAC.
  namespace cc = vemo_client::crypto;
  // The empty salt equals the 32 zero bytes the oracle uses, as HKDF defines for SHA-256. An
  // output of 32 bytes is exactly one SHA-256 block, which is why the oracle needs just one expand
  // step.
  const auto okm = cc::hkdf_sha256(cc::as_bytes(kMaterial), {},
                                   cc::as_bytes(vemo_client::labels::kSearchIndexKey), 32);
  ASSERT_TRUE(okm);
  // The kind is a single byte in front of the data, so the word token of "search" is the HMAC of
  // "wsearch".
  const auto digest = cc::hmac_sha256(okm->span(), cc::as_bytes("wsearch"));
  // A token is the first 10 of the 32 digest bytes, written as 20 hex characters.
  EXPECT_EQ(key_of(kMaterial).token(tokens::kWordKind, "search"),
            hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 10)));
}

TEST(SearchTokens, KeysKindsAndMoves) {
  auto key = key_of(kMaterial);
  const auto other = key_of("another data key of thirty-two b");
  const auto doc = tokens::document(key, "Quarterly report 2024 draft");
  // A second key derived from the same material must give equal tokens, otherwise an index could
  // not be searched with a key derived again later.
  const auto again = tokens::document(key_of(kMaterial), "Quarterly report 2024 draft");
  EXPECT_EQ(doc.words, again.words);
  EXPECT_EQ(doc.prefixes, again.prefixes);
  const auto elsewhere = tokens::document(other, "Quarterly report 2024 draft");
  // Splitting does not depend on the key, so both documents have the same number of tokens and can
  // be compared position by position.
  for (std::size_t i = 0; i < doc.words.size(); ++i) EXPECT_NE(doc.words[i], elsewhere.words[i]);
  for (std::size_t i = 0; i < doc.prefixes.size(); ++i) {
    EXPECT_NE(doc.prefixes[i], elsewhere.prefixes[i]);
  }
  // The kind is hashed: a three-letter word's word token differs from its prefix token.
  EXPECT_NE(key.token(tokens::kWordKind, "abc"), key.token(tokens::kPrefixKind, "abc"));
  EXPECT_NE(key.token(tokens::kWordKind, "abc"), key.token(tokens::kKeyCheckKind, "abc"));
  // Taken before the move, because the source key is not used again after it.
  const std::string before = key.token(tokens::kWordKind, "abc");
  IndexKey moved = std::move(key);
  EXPECT_EQ(moved.token(tokens::kWordKind, "abc"), before);
}

TEST(SearchTokens, PrefixCountsFollowWordLength) {
  const auto key = key_of(kMaterial);
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"a", 0},      {"ab", 0},           {"abc", 1},      {"abcd", 2},    {"abcde", 3},
      {"abcdef", 4}, {"abcdefghijkl", 4}, {"\u00C9CO", 1}, {"\u0130I", 1},  // i + U+0307 + i: three
                                                                            // characters
  };
  for (const auto& [word, count] : cases) {
    const auto doc = tokens::document(key, word);
    EXPECT_EQ(doc.words.size(), 1u) << word;
    EXPECT_EQ(doc.prefixes.size(), count) << word;
  }
  // Repeated words are not de-duplicated.
  EXPECT_EQ(tokens::document(key, "mail mail").words.size(), 2u);
}

// What the index stores: each token once, first occurrences in order. Repeats of whole
// words, prefixes shared by different words ("plan", "planet", "planned"), case variants
// that lower-case alike, and texts of the word cases.
TEST(SearchTokens, DistinctDocumentIsTheDocumentWithoutRepeats) {
  const auto key = key_of(kMaterial);
  // A plain quadratic search that keeps the first occurrence of each token, simple enough to serve
  // as the reference for distinct_document.
  auto first_occurrences = [](const Words& list) {
    Words out;
    for (const auto& t : list) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
  };
  // In the third text the words with three or more letters give 1 + 4 + 4 + 1 = 10 prefix tokens,
  // of which 4 are distinct.
  std::vector<std::string> texts = {
      "plan planet planned plan PLAN Planet",
      "mail mail mail",
      "ab ab abc abcdef abcdefgh abc",
      "\u03A3\u039F\u03A6\u039F\u03A3 \u03C3\u03BF\u03C6\u03BF\u03C2 \u0130stanbul istanbul",
      "",
  };
  // Doubling each text makes every word occur at least twice. The space keeps the last word of the
  // first copy from merging with the first word of the second.
  for (const auto& c : word_cases()) texts.push_back(text_of(c) + " " + text_of(c));
  for (const auto& text : texts) {
    const auto all = tokens::document(key, text);
    const auto distinct = tokens::distinct_document(key, text);
    EXPECT_EQ(distinct.words, first_occurrences(all.words)) << text;
    EXPECT_EQ(distinct.prefixes, first_occurrences(all.prefixes)) << text;
  }
}

// What the index stores of a text: the distinct lists, each sorted byte-wise and joined by
// single spaces; nothing at all for a text without words.
TEST(SearchTokens, StoredDocumentIsTheDistinctListsSortedAndJoined) {
  const auto key = key_of(kMaterial);
  // Takes the list by value, so sorting leaves the caller's copy in its order. The tokens are
  // sorted, not the words, so the stored order does not follow the words of the text.
  auto sorted_joined = [](Words list) {
    std::sort(list.begin(), list.end());
    std::string out;
    for (const auto& t : list) out += (out.empty() ? "" : " ") + t;
    return out;
  };
  std::vector<std::string> texts = {"zebra apple mango apple Zebra", "ab ab", " - !! ", ""};
  for (const auto& c : word_cases()) texts.push_back(text_of(c) + " " + text_of(c));
  for (const auto& text : texts) {
    const auto distinct = tokens::distinct_document(key, text);
    const auto stored = tokens::stored_document(key, text);
    EXPECT_EQ(stored.words, sorted_joined(distinct.words)) << text;
    EXPECT_EQ(stored.prefixes, sorted_joined(distinct.prefixes)) << text;
  }
  // A text can have words and still no prefixes: two characters are too few for one.
  EXPECT_EQ(tokens::stored_document(key, "ab").prefixes, "");
}

TEST(SearchTokens, HeadCountsCharacters) {
  EXPECT_EQ(tokens::head("\u00E9cole", 3), "\u00E9co");
  EXPECT_EQ(tokens::head("ab", 5), "ab");
  EXPECT_EQ(tokens::head("", 2), "");
  EXPECT_EQ(tokens::head("\U0001F600x", 1), "\U0001F600");
}

// Each query word becomes one clause, in query order and joined by AND. Words of three or more
// characters look in the prefixes with at most their first six characters; shorter ones have no
// prefix token and must match a whole word.
TEST(SearchQuery, MatchExpressions) {
  const auto key = key_of(kMaterial);
  const auto w = [&](std::string_view t) { return key.token(tokens::kWordKind, t); };
  const auto p = [&](std::string_view t) { return key.token(tokens::kPrefixKind, t); };
  // A query without words gives no expression at all instead of an empty one, so callers have to
  // handle that case.
  EXPECT_EQ(query::match_expression(key, ""), std::nullopt);
  EXPECT_EQ(query::match_expression(key, " - !! "), std::nullopt);
  EXPECT_EQ(query::match_expression(key, "e-mail"),
            "words : \"" + w("e") + "\" AND prefixes : \"" + p("mail") + "\"");
  // Only "inform" is hashed, so longer words that share these six characters give the same
  // expression.
  EXPECT_EQ(query::match_expression(key, "Informational"), "prefixes : \"" + p("inform") + "\"");
  EXPECT_EQ(query::match_expression(key, "abc OK \u00C9COLE"),
            "prefixes : \"" + p("abc") + "\" AND words : \"" + w("ok") + "\" AND prefixes : \"" +
                p("\u00E9cole") + "\"");
}

TEST(SearchQuery, QueryTokensFindIndexedTokens) {
  const auto key = key_of(kMaterial);
  const auto contains = [](const Words& list, const std::string& t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  // The token inside the quotes of a single-clause expression.
  const auto clause_token = [&](std::string_view q) {
    const auto e = query::match_expression(key, q);
    // The expression ends in 20 token characters and a closing quote, so the token starts 21 from
    // the end: for a prefixes clause of 33 characters that is position 12. With several clauses
    // this would return just the last token.
    return e ? e->substr(e->size() - 21, 20) : std::string();
  };
  const auto informal = tokens::document(key, "An informal note");
  // "information" is cut to "inform", which is also a prefix of the indexed "informal". The match
  // is meant to be this broad.
  EXPECT_TRUE(contains(informal.prefixes, clause_token("information")));
  EXPECT_TRUE(contains(informal.prefixes, clause_token("INF")));
  EXPECT_TRUE(contains(informal.words, clause_token("an")));
  // One- and two-letter queries match whole words only, so "a" does not find "an".
  EXPECT_FALSE(contains(informal.words, clause_token("a")));
  // A word indexed with its final sigma is not found by a medial sigma at the end.
  const auto greek = tokens::document(key, "\u039F\u0394\u039F\u03A3");
  // The word has four characters, so its longest prefix token covers the last letter and the form
  // of the sigma decides the match. The capital query lower-cases to the same final sigma as the
  // indexed text.
  EXPECT_TRUE(contains(greek.prefixes, clause_token("\u039F\u0394\u039F\u03A3")));
  EXPECT_FALSE(contains(greek.prefixes, clause_token("\u03BF\u03B4\u03BF\u03C3")));
}

}  // namespace
}  // namespace vemo::search_index
