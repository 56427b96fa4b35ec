// Reading an invocation's JSON body: a repeated member anywhere inside the arguments is
// refused against the argument it sits in, the same name in different objects is not a
// repeat, and an envelope's own members are not the arguments.
#include "src/lib/json_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace app_lib {
namespace {

using nlohmann::json;

std::string dup(std::string_view arg, std::string_view member) {
  return "invalid args `" + std::string(arg) + "` for command `cmd`: duplicate field `" +
         std::string(member) + "`";
}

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
      // Repeats of the envelope's own members, in its headers or in another member.
      {R"({"id":1,"id":2,"cmd":"x","args":{}})", std::nullopt},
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
    EXPECT_FALSE(parse_envelope(bad)) << bad;
  }
  EXPECT_EQ(repeat_text("mail_local_set_preferences", {"changes", "darkmode"}),
            "invalid args `changes` for command `mail_local_set_preferences`: duplicate field "
            "`darkmode`");
}

}  // namespace
}  // namespace app_lib
