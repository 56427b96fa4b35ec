/*
 * Checks the rules for names that end up in SQL text, the defaults and setters of TableConfig, and
 * the behaviour of SqlValue. The name tests separate two levels: a well-formed name may serve as a
 * column, quoted if it is a keyword, while a table name must also not be a keyword. Refusals are
 * expected to carry the offending name unchanged. The value tests guard the difference between
 * empty text and NULL, the debug texts and independent copies.
 */
#include "vemo-sync-core/src/base/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {
namespace {

using validation::is_sql_keyword;
using validation::is_valid_format;
using validation::is_valid_identifier;
using validation::quote_identifier;

// A separate copy of the keyword list in lower case; the tests derive the other spellings from it.
const std::vector<std::string> kKeywords = {
    "select", "insert",     "update", "delete",   "drop",  "create", "alter",   "table",
    "index",  "trigger",    "view",   "from",     "where", "and",    "or",      "not",
    "in",     "is",         "null",   "values",   "set",   "into",   "order",   "by",
    "group",  "having",     "limit",  "offset",   "join",  "left",   "right",   "inner",
    "outer",  "on",         "as",     "distinct", "union", "all",    "exists",  "between",
    "like",   "case",       "when",   "then",     "else",  "end",    "primary", "foreign",
    "key",    "references", "pragma"};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ValidationTest, EveryKeywordInAnyCaseIsQuotedAndNotATableName) {
  ASSERT_EQ(kKeywords.size(), 51u);
  for (const auto& k : kKeywords) {
    // Tries three spellings of each keyword, such as select, SELECT and Select.
    for (const std::string& name :
         {k, upper(k),
          std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))) +
              k.substr(1)}) {
      EXPECT_TRUE(is_sql_keyword(name)) << name;
      EXPECT_TRUE(is_valid_format(name)) << name;
      EXPECT_FALSE(is_valid_identifier(name)) << name;
      auto q = quote_identifier(name);
      ASSERT_TRUE(q) << name;
      EXPECT_EQ(*q, "\"" + name + "\"");
    }
  }
}

// What one name must give. Where valid_format is true and valid_identifier false, the name is a
// keyword: usable as a quoted column, refused as a table.
struct NameCase {
  std::string name;
  bool valid_format;
  bool valid_identifier;
  const char* quoted;  // nullptr: refused
};

TEST(ValidationTest, NameRules) {
  const std::vector<NameCase> cases = {
      {"thread_id", true, true, "thread_id"},
      {"_", true, true, "_"},
      {"__a_1", true, true, "__a_1"},
      {"T2", true, true, "T2"},
      {"keys", true, true, "keys"},          // close to a keyword, but not one
      {"selected", true, true, "selected"},  // a keyword as prefix
      {"referencesx", true, true, "referencesx"},
      {"sElEcT", true, false, "\"sElEcT\""},
      {"", false, false, nullptr},
      {"1abc", false, false, nullptr},
      {"a-b", false, false, nullptr},
      {"a b", false, false, nullptr},
      {"caf\xC3\xA9", false, false, nullptr},
      {"\xC3\xA9t\xC3\xA9", false, false, nullptr},
      {"name\n", false, false, nullptr},
      {"\nname", false, false, nullptr},
      {"a\"b", false, false, nullptr},
      {"\"order\"", false, false, nullptr},
      {"t;drop", false, false, nullptr},
      {std::string("a\0b", 3), false, false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_format(c.name), c.valid_format) << c.name;
    EXPECT_EQ(is_valid_identifier(c.name), c.valid_identifier) << c.name;
    auto q = quote_identifier(c.name);
    // quote_column must agree with quote_identifier on acceptance but wraps the refusal in a
    // SyncError, where quote_identifier hands back the bare name.
    if (c.quoted) {
      ASSERT_TRUE(q) << c.name;
      EXPECT_EQ(*q, c.quoted);
      EXPECT_TRUE(validation::quote_column(c.name));
    } else {
      ASSERT_FALSE(q) << c.name;
      EXPECT_EQ(q.error(), c.name);  // the refusal carries the name
      EXPECT_EQ(validation::quote_column(c.name).error(), SyncError::invalid_column_name(c.name));
    }
    auto table = validation::check_table_name(c.name);
    // Follows valid_identifier and not quoted: sElEcT passes as a column above and is refused
    // here.
    if (c.valid_identifier) {
      EXPECT_TRUE(table) << c.name;
    } else {
      EXPECT_EQ(table.error(), SyncError::invalid_table_name(c.name));
    }
  }
}

TEST(TableConfigTest, DefaultsAndReplacingSetters) {
  auto c = TableConfig::make("thread");
  EXPECT_EQ(c.name, "thread");
  EXPECT_EQ(c.primary_key, "id");
  EXPECT_TRUE(c.depends_on.empty());
  EXPECT_FALSE(c.columns.has_value());
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_FALSE(c.accept_hub_on_conflict);

  // The second with_depends_on replaces the first, so user is gone; appending would leave user,
  // thread, thread.
  auto d = TableConfig::make("message")
               .with_primary_key("message_id")
               .with_depends_on({"user", "thread"})
               .with_depends_on({"thread"});
  EXPECT_EQ(d.primary_key, "message_id");
  EXPECT_EQ(d.depends_on, std::vector<std::string>{"thread"});
}

// A default string_view has a null data pointer, so a conversion that tested the pointer instead
// of the type would turn empty text into NULL.
TEST(SqlValueTest, EmptyStringIsTextNotNull) {
  std::string owned;
  for (const SqlValue& v :
       {to_sql_value(std::string_view()), to_sql_value(owned), to_sql_value(std::string())}) {
    ASSERT_EQ(v.type(), SqlValue::Type::Text);
    EXPECT_EQ(*v.as_text(), "");
    EXPECT_FALSE(v.is_null());
  }
  EXPECT_EQ(to_sql_value(std::string_view("abc")), SqlValue("abc"));
}

// Real(2.0) keeps its fraction so that it cannot be mistaken for an integer. 9007199254740993 is
// 2^53 + 1, which a double cannot represent, so a detour through floating point would change the
// digits.
TEST(SqlValueTest, DebugTexts) {
  const std::vector<std::pair<SqlValue, const char*>> cases = {
      {SqlValue::null(), "Null"},
      {SqlValue(-5), "Integer(-5)"},
      {SqlValue(std::int64_t{9007199254740993}), "Integer(9007199254740993)"},
      {SqlValue(1.5), "Real(1.5)"},
      {SqlValue(-0.25), "Real(-0.25)"},
      {SqlValue(2.0), "Real(2.0)"},
      {SqlValue(""), "Text(\"\")"},
      {SqlValue("a\"b\\c\nd"), "Text(\"a\\\"b\\\\c\\nd\")"},
      {SqlValue(Blob{}), "Blob([])"},
      {SqlValue(Blob{0, 1, 255}), "Blob([0, 1, 255])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.debug_string(), text);
}

TEST(SqlValueTest, CopiesAreDeep) {
  SqlValue a(Blob{1, 2});
  SqlValue b = a;
  // Replacing a after the copy must leave b's bytes alone; shared storage would show up here.
  a = SqlValue(Blob{3});
  EXPECT_EQ(b, SqlValue(Blob{1, 2}));
}

}  // namespace
}  // namespace vemo_sync_core
