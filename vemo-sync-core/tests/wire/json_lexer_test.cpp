// The strict JSON lexer on its own: strings, numbers and whole values at their edges.
#include "vemo-sync-core/src/wire/json_lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace vemo_sync_core {
namespace {

// Feeds short texts to JsonLexer, with a new lexer for each text because one keeps its position
// and its first fault. Most tests walk a table whose rows give either the expected result or, with
// an empty optional, a refusal and part of its message. Numbers take two steps, scan_number() and
// then to_double(), while whole values go through skip(), which only checks, or compact(), which
// also keeps the text. Both take the depth of the value they start on, 1 for the outermost. The
// limit here is far above the nesting of the cases that use it; the depth test sets its own.
constexpr int kDepth = 128;

struct StringCase {
  const char* name;
  std::string text;
  std::optional<std::string> decoded;  // none: refused
  // Only a part of the message is compared, so its wording around that part may change. A row that
  // names no part checks the refusal alone.
  const char* error_part = "";
};

TEST(JsonLexer, Strings) {
  // The surrogate pair works out as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98 80
  // in UTF-8. Among the refused bytes, C0 AF is a two-byte spelling of '/', ED A0 80 encodes
  // U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
  const StringCase cases[] = {
      {"plain", R"("abc")", "abc"},
      {"short escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"raw multibyte UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // The eight-byte scan must stop at a quote or backslash in any lane.
      {"quote after a long run", R"("0123456789abcdef0")", "0123456789abcdef0"},
      {"escape in the eighth lane", R"("0123456\n89")", "0123456\n89"},
      {"lone leading surrogate", R"("\ud800")", std::nullopt, "lone leading surrogate"},
      {"leading surrogate then a letter", R"("\ud800\u0041")", std::nullopt,
       "lone leading surrogate"},
      {"lone trailing surrogate", R"("\udc00")", std::nullopt, "lone trailing surrogate"},
      {"unknown escape", R"("\x")", std::nullopt, "invalid escape"},
      {"bad hex digit", R"("\u12G4")", std::nullopt, "invalid escape"},
      {"short hex escape", R"("\u12")", std::nullopt, ""},
      {"raw control character", "\"a\x01\"", std::nullopt, "control character"},
      {"raw tab", "\"a\tb\"", std::nullopt, "control character"},
      {"invalid UTF-8", "\"\xC3\x28\"", std::nullopt, "invalid unicode code point"},
      {"overlong form", "\"\xC0\xAF\"", std::nullopt, "invalid unicode code point"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt, "invalid unicode code point"},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", std::nullopt, "invalid unicode code point"},
      {"truncated sequence", "\"\xE2\x82\"", std::nullopt, "invalid unicode code point"},
      {"unterminated", R"("abcdefghijkl)", std::nullopt, "EOF while parsing a string"},
      {"unterminated escape", R"("\)", std::nullopt, "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    JsonLexer lex(c.text, kDepth);
    std::string out;
    const bool ok = lex.string(&out);
    if (c.decoded) {
      ASSERT_TRUE(ok) << c.name << ": " << lex.error_text();
      EXPECT_EQ(out, *c.decoded) << c.name;
      // The closing quote must be consumed too, or the caller would meet it as the next token.
      EXPECT_TRUE(lex.at_end()) << c.name;
      // Checking without keeping accepts the same text.
      JsonLexer check(c.text, kDepth);
      EXPECT_TRUE(check.string(nullptr)) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(lex.error_text().find(c.error_part), std::string::npos)
          << c.name << ": " << lex.error_text();
    }
  }
}

// i is compared for Int rows and u for Uint rows. Float and BigInt rows are checked by kind and
// text, as their value comes from to_double().
struct NumberCase {
  const char* text;
  std::optional<JsonLexer::Number::Kind> kind;  // none: refused
  std::string_view scanned = {};                // the number's text; the whole text if empty
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

TEST(JsonLexer, Numbers) {
  using K = JsonLexer::Number::Kind;
  // Whole numbers take the first kind that holds them: Int up to 9223372036854775807, Uint up to
  // 18446744073709551615, BigInt one past that or one below INT64_MIN. A fraction or an exponent
  // makes a Float even when the value is whole, as in 5.0 and 1e5.
  const NumberCase cases[] = {
      {"0", K::Int, {}, 0},
      {"-0", K::Int, {}, 0},
      {"42", K::Int, {}, 42},
      {"9223372036854775807", K::Int, {}, INT64_MAX},
      {"-9223372036854775808", K::Int, {}, INT64_MIN},
      {"9223372036854775808", K::Uint, {}, 0, 9223372036854775808ULL},
      {"18446744073709551615", K::Uint, {}, 0, UINT64_MAX},
      {"18446744073709551616", K::BigInt},
      {"-9223372036854775809", K::BigInt},
      {"1.5", K::Float},
      {"5.0", K::Float},
      {"1e5", K::Float},
      {"1E+5", K::Float},
      {"-2.5e-3", K::Float},
      {"01", K::Int, "0"},  // a leading zero ends the number; the reader refuses what follows
      {"1,", K::Int, "1", 1},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {".5", std::nullopt},
      {"1.", std::nullopt},
      {"1.e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
  };
  for (const auto& c : cases) {
    JsonLexer lex(c.text, kDepth);
    JsonLexer::Number n;
    const bool ok = lex.scan_number(n);
    // Refused rows end here, since the checks below read the optional kind.
    if (!c.kind) {
      EXPECT_FALSE(ok) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text << ": " << lex.error_text();
    EXPECT_EQ(n.kind, *c.kind) << c.text;
    // The text shows where the scan stopped: "1," yields "1", leaving the comma for whoever reads
    // the array or object around it.
    EXPECT_EQ(n.text, c.scanned.empty() ? std::string_view(c.text) : c.scanned) << c.text;
    if (n.kind == K::Int) {
      EXPECT_EQ(n.i, c.i) << c.text;
    }
    if (n.kind == K::Uint) {
      EXPECT_EQ(n.u, c.u) << c.text;
    }
  }
}

TEST(JsonLexer, NumbersAsDoubles) {
  struct Case {
    std::string text;
    std::optional<double> value;  // none: out of range
  };
  // The two ends of the range differ: a value too small becomes zero and keeps its sign, one too
  // large is refused. The value decides, not the exponent: 0.1e309 is 1e308 and fits, while
  // 0.0000000001e-330 is 1e-340 and drops to zero.
  const Case cases[] = {
      {"1.5", 1.5},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e308", 1e308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000001e-330", 0.0},
      {"1e400", std::nullopt},
      {"-1e999", std::nullopt},
      {std::string(400, '9'), std::nullopt},
      {"0.1e309", 1e308},
  };
  for (const auto& c : cases) {
    JsonLexer lex(c.text, kDepth);
    JsonLexer::Number n;
    // Scanning succeeds even for 1e400 and 400 nines, because range is judged only on conversion.
    ASSERT_TRUE(lex.scan_number(n)) << c.text;
    // A start value that no row expects, so a conversion that reports success without writing d
    // cannot pass for 0.0.
    double d = 123;
    const bool ok = lex.to_double(n, d);
    if (!c.value) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(lex.error_text().find("number out of range"), std::string::npos) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(d, *c.value) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(d), std::signbit(*c.value)) << c.text;
  }
}

// The two outcomes are kept apart because skip() and compact() may differ on one text: [1e400] is
// well formed, so skipping accepts it, but keeping it is refused.
struct ValueCase {
  const char* name;
  std::string text;
  bool skipped;                        // skip() accepts it
  std::optional<std::string> compact;  // compact()'s text; none: refused
  const char* error_part = "";
};

TEST(JsonLexer, WholeValues) {
  const ValueCase cases[] = {
      {"whitespace dropped between tokens", " { \"a\" : [ 1 , true ] ,\n\t\"b\":null } ", true,
       R"({"a":[1,true],"b":null})"},
      {"strings and numbers stay as written", R"(["\u00e9 \"x\"",1.50,-0,1E2])", true,
       R"(["\u00e9 \"x\"",1.50,-0,1E2])"},
      {"members keep their order and repeats", R"({"b":1,"a":2,"b":3})", true,
       R"({"b":1,"a":2,"b":3})"},
      {"empty containers", "[{},[],{ }]", true, "[{},[],{}]"},
      {"a number too large for a double is only checked when kept", "[1e400]", true, std::nullopt,
       "number out of range"},
      {"a 400-digit integer likewise", "[" + std::string(400, '9') + "]", true, std::nullopt,
       "number out of range"},
      {"trailing comma", "[1,]", false, std::nullopt},
      {"missing value", R"({"a":})", false, std::nullopt},
      {"key not a string", "{1:2}", false, std::nullopt, "key must be a string"},
      {"missing colon", R"({"a" 1})", false, std::nullopt, "expected `:`"},
      {"missing comma", "[1 2]", false, std::nullopt, "expected `,` or `]`"},
      {"misspelt literal", "[tru]", false, std::nullopt, "expected value"},
      {"unclosed object", R"({"a":1)", false, std::nullopt, "EOF while parsing an object"},
      {"unclosed array", "[1", false, std::nullopt, "EOF while parsing a list"},
      {"nothing", "", false, std::nullopt, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    // Skipping and compacting each get their own lexer, as the first call moves the position and
    // may record a fault.
    JsonLexer skipper(c.text, kDepth);
    // Steps over leading blanks, such as those of the first row, so that skip() starts on the
    // value itself.
    skipper.ws();
    EXPECT_EQ(skipper.skip(1), c.skipped) << c.name << ": " << skipper.error_text();

    JsonLexer lex(c.text, kDepth);
    lex.ws();
    std::string out;
    const bool ok = lex.compact(out, 1);
    if (c.compact) {
      ASSERT_TRUE(ok) << c.name << ": " << lex.error_text();
      EXPECT_EQ(out, *c.compact) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(lex.error_text().find(c.error_part), std::string::npos)
          << c.name << ": " << lex.error_text();
    }
  }
}

TEST(JsonLexer, DepthLimit) {
  // With a limit of 4, values nest at most three deep.
  for (bool compacting : {false, true}) {
    // Arrays and objects count alike. In [[[]]] the outermost array is at depth 1 and the
    // innermost at 3, below the limit; a fourth level reaches 4 and is refused, even when it is
    // empty.
    for (const auto& [text, ok] :
         {std::pair{"[[[]]]", true}, std::pair{"[[[[]]]]", false},
          std::pair{R"({"a":{"b":[]}})", true}, std::pair{R"({"a":{"b":[{}]}})", false}}) {
      JsonLexer lex(text, 4);
      std::string out;
      // Both calls walk nested values, so the limit has to hold in each.
      const bool got = compacting ? lex.compact(out, 1) : lex.skip(1);
      EXPECT_EQ(got, ok) << text << (compacting ? " (compact)" : " (skip)");
      if (!ok) {
        EXPECT_NE(lex.error_text().find("recursion limit exceeded"), std::string::npos);
      }
    }
  }
}

TEST(JsonLexer, FaultPositionAndFirstFaultKept) {
  JsonLexer lex("[1,\n  x]", kDepth);
  EXPECT_FALSE(lex.skip(1));
  // The x is the third character of the second line and is reported as column 2: the number equals
  // the count of characters before it on that line.
  EXPECT_NE(lex.error_text().find("at line 2 column 2"), std::string::npos) << lex.error_text();
  // A later fault does not replace the first.
  EXPECT_FALSE(lex.fail("second"));
  EXPECT_EQ(lex.error_text().find("second"), std::string::npos);
}

TEST(JsonLexer, FindsWhereAValueEnds) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  // The end is the offset just past the value, without blanks or separators after it: [[1],[2]]
  // spans 9 characters. Brackets and escaped quotes inside strings must not count, or the first
  // row would end at the } within "}" and the second at its escaped quote.
  const Case cases[] = {
      {R"({"a":"}"},x)", 9}, {R"("q\"]",x)", 6}, {"[[1],[2]] ,", 9}, {"123,", 3}, {"true}", 4},
  };
  for (const auto& c : cases) {
    JsonLexer lex(c.text, kDepth);
    ASSERT_TRUE(lex.find_value_end()) << c.text;
    EXPECT_EQ(lex.pos(), c.end) << c.text;
  }
  // A string without its closing quote has no end to report, so the call fails instead of giving
  // the end of the text.
  JsonLexer unterminated(R"("abc)", kDepth);
  EXPECT_FALSE(unterminated.find_value_end());
}

TEST(JsonLexer, ExtentCountsOnlyWhatTheTextHolds) {
  struct Case {
    std::string text;
    std::size_t elements, bytes;
  };
  // Elements are counted at the outer level only, so [[1,2],{"k":[3,4]},5] has 3. Bytes run from
  // the opening to the closing bracket inclusive. Counting commas would give 5 for [1,,,,2 3],
  // where the text holds far less. A text that does not end gives zero for both, even after
  // elements were seen.
  const Case cases[] = {
      {"[]", 0, 2},
      {"[ ] ,", 0, 3},
      {R"(["a","b,c","d\"]"])", 3, 18},
      {R"([[1,2],{"k":[3,4]},5])", 3, 21},
      {"[1,,,,2 3]", 2, 10},  // stray commas and a missing one add nothing
      {"[1,2", 0, 0},         // does not end
      {R"({"a":1,"b":[2,3]})", 2, 17},  // an object: its members
      {R"("a")", 0, 0},                 // neither an array nor an object
  };
  for (const auto& c : cases) {
    JsonLexer lex(c.text, kDepth);
    const JsonLexer::Extent e = lex.array_extent();
    EXPECT_EQ(e.elements, c.elements) << c.text;
    EXPECT_EQ(e.bytes, c.bytes) << c.text;
    // Measuring is a look ahead: the position stays at the opening bracket, so the same array can
    // still be read from its start.
    EXPECT_EQ(lex.pos(), 0u) << c.text;
  }
}

}  // namespace
}  // namespace vemo_sync_core
