// Reading an invocation's JSON body: a repeated member anywhere inside the arguments is
// refused against the argument it sits in, the same name in different objects is not a
// repeat, and an envelope's own members are not the arguments but may not repeat either.
// Nesting is bounded where the body is read; a line refused as a whole keeps the id it sent.
#include "src/lib/json_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/lib/tests/nested_json.hpp"

namespace app_lib {
namespace {

using nlohmann::json;

std::string dup(std::string_view arg, std::string_view member) {
  return "invalid args `" + std::string(arg) + "` for command `cmd`: duplicate field `" +
         std::string(member) + "`";
}

using app_lib::testing::nested;

TEST(JsonBodyTest, RepeatsInsideTheArguments) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string not_json = "invalid JSON body: not JSON";
  const std::string not_object = "invalid JSON body: expected an object of arguments";
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,2]}})", ""},
      {R"({})", ""},
      // The same name at another depth or in a sibling object is no repeat.
      {R"({"a":{"a":{"a":1}}})", ""},
      {R"({"x":{"k":1},"y":{"k":2}})", ""},
      {R"({"items":[{"row_id":"a"},{"row_id":"b"}]})", ""},
      // Repeats at the top, one level down, deeper, and inside arrays of objects.
      {R"({"a":1,"a":2})", dup("a", "a")},
      {R"({"changes":{"darkmode":true,"darkmode":false}})", dup("changes", "darkmode")},
      {R"({"draft":{"to":[{"email":"a"}],"from":{"email":"a","email":"b"}}})",
       dup("draft", "email")},
      {R"({"items":[{"row_id":"a","fields":{}},{"row_id":"b","row_id":"c"}]})",
       dup("items", "row_id")},
      {R"({"a":[[{"k":1,"k":2}]]})", dup("a", "k")},
      // A member repeated after a nested object has closed; a repeat spelled with an escape.
      {R"({"x":{"k":1},"x":2})", dup("x", "x")},
      {R"({"page":1,"\u0070age":2})", dup("page", "page")},
      // Only the first repeat is reported.
      {R"({"a":{"k":1,"k":2},"b":{"m":1,"m":2}})", dup("a", "k")},
      // Not one JSON object.
      {"[1]", not_object},
      {R"("text")", not_object},
      {"12", not_object},
      {"null", not_object},
      {"", not_json},
      {"{", not_json},
      {R"({"a":1} {"b":2})", not_json},
      {R"({"a":1,})", not_json},
      // Two values, or text that would close or extend an array around the body.
      {R"({},{})", not_json},
      {R"({"a":1},"x")", not_json},
      {R"("a","b")", not_json},
      {R"({}])", not_json},
      {R"({}],[{})", not_json},
      {",{}", not_json},
      // A byte-order mark before the object is skipped.
      {"\xEF\xBB\xBF{\"a\":\"\\u00e9\"}", ""},
      // Nesting: the arguments object is the first level.
      {nested(128), ""},
      {nested(129), "nested deeper than 128 levels"},
      {nested(100000), "nested deeper than 128 levels"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto got = parse_json_body("cmd", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, json::parse(c.text)) << c.text;  // the reader skips the mark too
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(JsonBodyTest, EnvelopeWatchesOnlyItsArgs) {
  using Repeat = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Repeat repeat;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"x","args":{"a":1}})", std::nullopt},
      {R"({"id":1,"cmd":"x","args":{"a":1,"a":2}})", Repeat{{"a", "a"}}},
      {R"({"cmd":"x","args":{"changes":{"d":1,"d":2}}})", Repeat{{"changes", "d"}}},
      {R"({"cmd":"x","args":{"items":[{"k":1,"k":2}]}})", Repeat{{"items", "k"}}},
      // Repeats inside the envelope's headers or in another member.
      {R"({"cmd":"x","headers":{"h":"1","h":"2"},"body":""})", std::nullopt},
      {R"({"cmd":"x","other":{"a":{"k":1,"k":2}},"args":{"k":1}})", std::nullopt},
      {R"({"cmd":"x","args":{"k":1},"later":{"k":1,"k":2}})", std::nullopt},
      {R"({"cmd":"x","z":{"args":{"k":1,"k":2}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_envelope(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_TRUE(got->value.is_object()) << c.text;
    EXPECT_EQ(got->repeat, c.repeat) << c.text;
  }
  for (const char* bad : {"[]", "\"cmd\"", "not json", "{\"cmd\":\"x\"", ""}) {
    auto got = parse_envelope(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, kEnvelopeShape) << bad;
    EXPECT_EQ(got.error().id_text, "null") << bad;
  }
  EXPECT_EQ(repeat_text("mail_local_set_preferences", {"changes", "darkmode"}),
            "invalid args `changes` for command `mail_local_set_preferences`: duplicate field "
            "`darkmode`");
}

TEST(JsonBodyTest, EnvelopeIdsAndRefusals) {
  struct Case {
    std::string text;
    std::string id;     // the id's text as it comes back
    std::string error;  // empty: accepted
  };
  const std::string shape(kEnvelopeShape);
  const std::string deep = "nested deeper than 128 levels";
  const Case cases[] = {
      // Ids come back as sent, numbers past what a JSON number holds exactly included.
      {R"({"id":18446744073709551616,"cmd":"x"})", "18446744073709551616", ""},
      {R"({"id":-9223372036854775809,"cmd":"x"})", "-9223372036854775809", ""},
      {R"({"id":9007199254740993,"cmd":"x"})", "9007199254740993", ""},
      {R"({"cmd":"x", "id" : -1.50e+3 })", "-1.50e+3", ""},
      {R"({"id":"a\u00e9","cmd":"x"})", R"("a\u00e9")", ""},
      {R"({"cmd":"x"})", "null", ""},
      {R"({"id":1,"cmd":"x","args":)" + nested(128) + "}", "1", ""},
      // An envelope member given twice; a repeated id names no id.
      {R"({"id":3,"cmd":"vemo_status","cmd":"vemo_lock"})", "3",
       "invalid line: duplicate field `cmd`"},
      {R"({"id":1,"id":2,"cmd":"x","args":{}})", "null", "invalid line: duplicate field `id`"},
      {R"({"id":4,"cmd":"x","args":{},"\u0061rgs":{}})", "4",
       "invalid line: duplicate field `args`"},
      // Values the reader cannot hold; the id is kept wherever it stands, when it can be read.
      {R"({"id":5,"cmd":"x","args":{"a":1e400}})", "5",
       "invalid line: number overflow parsing '1e400'"},
      {R"({"cmd":"x","args":{"a":[-1e400]},"id":"later"})", R"("later")",
       "invalid line: number overflow parsing '-1e400'"},
      {"{\"id\":6,\"cmd\":\"x\",\"args\":{\"a\":\"\xff\"}}", "6",
       "invalid line: invalid string: ill-formed UTF-8 byte"},
      {R"({"id":7,"cmd":"x","args":{"a":"\ud800"}})", "7",
       "invalid line: invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF"},
      {R"({"id":8,"cmd":"x","args":{"a":"\udc00"}})", "8",
       "invalid line: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"{\"id\":\"\xff\",\"cmd\":\"x\"}", "null",
       "invalid line: invalid string: ill-formed UTF-8 byte"},
      {R"({"id":1e400,"cmd":"x"})", "null", "invalid line: number overflow parsing '1e400'"},
      // Nesting past the bound, in the arguments or the id itself.
      {R"({"id":9,"cmd":"x","args":)" + nested(129) + "}", "9", deep},
      {R"({"id":10,"cmd":"diag_log","args":{"event":"e","level":"info","fields":)" +
           nested(100000) + "}}",
       "10", deep},
      {R"({"id":)" + std::string(200, '[') + std::string(200, ']') + R"(,"cmd":"x"})", "null",
       deep},
      // Not an invocation's shape at all.
      {R"({"id":11,"cmd":"x",})", "11", shape},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 80);
    auto got = parse_envelope(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << shown << ": " << got.error().text;
      EXPECT_EQ(got->id_text, c.id) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().text, c.error) << shown;
      EXPECT_EQ(got.error().id_text, c.id) << shown;
    }
  }
}

}  // namespace
}  // namespace app_lib
