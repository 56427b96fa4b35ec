// How hub values become column values, and which page columns are written.
#include <gtest/gtest.h>

#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core::pull {
namespace {

// Feeds hub values through the helpers that the pull uses to turn a record into column values, and
// compares the results with exact SQL values. The same conversion is checked for plain JSON and
// for the values of a parsed page, since both forms must store the same data. The remaining tests
// cover the choice of columns, the deletion marker, record ids and the detection of blob columns.
// Keys and values are tied together only by position, so short records and repeated keys are
// tested too.
struct ValueCase {
  const char* json;
  bool blob_column;
  SqlValue expected;
};

TEST(PulledValues, JsonToSqlValue) {
  const Blob abc = {'a', 'b', 'c'};
  // The blob flag matters only for strings: they are decoded if they are strict base64 and
  // otherwise kept whole as text, never rejected. In "YR==" the R is 17, binary 010001, and its
  // four spare low bits are not zero, so it stays text. Integers beyond the signed 64-bit range
  // become reals, as 9223372036854775808 does by one.
  const ValueCase cases[] = {
      {"null", false, SqlValue::null()},
      {"true", false, SqlValue(1)},
      {"false", true, SqlValue(0)},
      {"-9223372036854775808", false, SqlValue(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775807", false, SqlValue(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", false, SqlValue(9223372036854775808.0)},
      {"5.0", false, SqlValue(5.0)},
      {"1e2", false, SqlValue(100.0)},
      {R"("YWJj")", false, SqlValue("YWJj")},
      {R"("YWJj")", true, SqlValue(abc)},
      {R"("data:application/octet-stream;base64,YWJj")", true, SqlValue(abc)},
      {R"("data:application/octet-stream;base64,YW*j")", true,
       SqlValue("data:application/octet-stream;base64,YW*j")},
      {R"("")", true, SqlValue(Blob{})},
      {R"("YQ==")", true, SqlValue(Blob{'a'})},
      {R"("YR==")", true, SqlValue("YR==")},    // non-zero trailing bits
      {R"("YQ")", true, SqlValue("YQ")},        // padding missing
      {R"("YQ=a")", true, SqlValue("YQ=a")},    // data after padding
      {R"("YW Jj")", true, SqlValue("YW Jj")},  // whitespace
      {R"("YQ==YWJj")", true, SqlValue("YQ==YWJj")},
      {R"("-_8=")", true, SqlValue("-_8=")},  // URL-safe alphabet is not accepted
      {R"("+/8=")", true, SqlValue(Blob{0xFB, 0xFF})},
      {R"([1,"a",{"b":null}])", false, SqlValue(R"([1,"a",{"b":null}])")},
      {R"({"k":[true]})", true, SqlValue(R"({"k":[true]})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_to_sql_value(nlohmann::json::parse(c.json), c.blob_column), c.expected)
        << c.json << (c.blob_column ? " (blob column)" : "");
  }
}

// Values as a read page holds them convert as their JSON values do, except that objects
// keep the hub's member order.
TEST(PulledValues, PageValuesConvertLikeJsonValues) {
  const char* const values[] = {"null",
                                "true",
                                "false",
                                "-9223372036854775808",
                                "9223372036854775807",
                                "9223372036854775808",
                                "18446744073709551616",
                                "-0",
                                "5.0",
                                "1e2",
                                "0.25",
                                R"("YWJj")",
                                R"("data:application/octet-stream;base64,YWJj")",
                                R"("YR==")",
                                R"("")",
                                R"("caf\u00e9")",
                                R"([1,"a",{"b":null}])",
                                R"({"k":[true]})"};
  // Puts all values into one record, so that index i in the row is values[i]. The object added
  // last lands at index 18; it is kept out of the loop because nlohmann::json sorts members by
  // name and would give another text.
  std::string recs = "[[";
  for (const char* v : values) recs += std::string(v) + ",";
  recs += R"({"b":1,"a":{"d":[2.50],"c":3}}]])";
  // The keys may stay empty because the test reads the values by position only.
  auto m = parse_hub_message(
      R"({"type":"changes","rid":"r","payload":{"table":"t","snapshot":false,"keys":[],)"
      R"("recs":)" +
      recs + R"(,"version":1,"complete":true}})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const RowView row = m->get_if<HubMessage::Changes>()->payload.recs[0];
  ASSERT_EQ(row.size(), std::size(values) + 1);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (bool blob : {false, true}) {
      EXPECT_EQ(json_value_to_sql_value(row[i], blob),
                json_value_to_sql_value(nlohmann::json::parse(values[i]), blob))
          << values[i] << (blob ? " (blob column)" : "");
    }
  }
  // Member b stays in front of a, but numbers are written anew, so 2.50 comes out as 2.5.
  EXPECT_EQ(json_value_to_sql_value(row[std::size(values)], false),
            SqlValue(R"({"b":1,"a":{"d":[2.5],"c":3}})"));
  // Index 4 is the largest 64-bit integer, which must keep all its digits, because an id rounded
  // through a double would name another record.
  EXPECT_EQ(record_id_at(row, 4), "9223372036854775807");
  EXPECT_EQ(record_id_at(row, 10), "0.25");
  EXPECT_EQ(record_id_at(row, 11), "YWJj");
  // Null gives no id, and neither does an index past the end of the record.
  EXPECT_EQ(record_id_at(row, 0), std::nullopt);
  EXPECT_EQ(record_id_at(row, 99), std::nullopt);
}

TEST(PulledValues, ColumnsDeletionMarkerAndRecordIds) {
  const std::vector<std::string> keys = {"thread_id",  "Thread_subject", "thread_subject",
                                         "deleted_at", "_lww_ts",        "sync_version",
                                         "device_id",  "thread_subject"};
  const ColumnSet local = {"thread_id", "thread_subject", "thread_done", "device_id"};
  // Page order is kept, a repeated name is taken once and names match by case, which drops
  // "Thread_subject". The column device_id is left out even though the local table has it, and
  // thread_done is absent because the page does not send it.
  EXPECT_EQ(app_columns(keys, local), (std::vector<std::string>{"thread_id", "thread_subject"}));

  struct Marker {
    const char* record;
    bool deletion;
  };
  // The marker sits at index 3. Any value there except null means deletion, even false, 0 or an
  // empty text; a record too short to reach it is not a deletion.
  const Marker markers[] = {
      {R"(["t",1,2,"2026-01-01"])", true}, {R"(["t",1,2,false])", true}, {R"(["t",1,2,0])", true},
      {R"(["t",1,2,""])", true},           {R"(["t",1,2,null])", false}, {R"(["t",1,2])", false},
  };
  for (const auto& m : markers) {
    auto rec = nlohmann::json::parse(m.record).get<std::vector<nlohmann::json>>();
    EXPECT_EQ(is_deletion(keys, rec), m.deletion) << m.record;
  }
  EXPECT_FALSE(is_deletion({"thread_id"}, {nlohmann::json("t")}));

  struct Id {
    const char* value;
    std::optional<std::string> id;
  };
  // Text and numbers can identify a record; null, booleans and objects cannot.
  const Id ids[] = {{R"("t1")", "t1"},      {"7", "7"},
                    {"-3", "-3"},           {"1.5", "1.5"},
                    {"null", std::nullopt}, {"true", std::nullopt},
                    {"{}", std::nullopt}};
  for (const auto& i : ids) {
    EXPECT_EQ(record_id_at({nlohmann::json::parse(i.value)}, 0), i.id) << i.value;
  }
  EXPECT_EQ(record_id_at(std::vector<nlohmann::json>{}, 0), std::nullopt);
}

TEST(PulledValues, ExtractAndBlobColumnsFromDeclaredTypes) {
  testing::TempStore store;
  store.exec(
      "CREATE TABLE t (id TEXT PRIMARY KEY, a blob, b MyBlobType, c TEXT, d, e BLOB NOT NULL)");
  // The declared type decides, in any case and also as part of a longer name such as MyBlobType.
  // Column d has no type and is not counted, although SQLite gives it blob affinity.
  EXPECT_EQ(blob_columns_for_table(store.db(), "t"), (ColumnSet{"a", "b", "e"}));
  EXPECT_TRUE(blob_columns_for_table(store.db(), "select").empty());  // refused name

  // The key "a" appears twice while the record has three values, so only its first position, index
  // 1, holds data.
  const std::vector<std::string> keys = {"id", "a", "c", "a"};
  const std::vector<nlohmann::json> rec = {"r1", "YWJj", "YWJj"};
  // Results follow the requested columns, not the page. The same text is decoded for a and kept
  // for c, since only a is named as a blob column, and a column the page lacks gives NULL.
  EXPECT_EQ(extract_app_values({"c", "a", "id", "missing"}, keys, rec, {"a"}),
            (std::vector<SqlValue>{SqlValue("YWJj"), SqlValue(Blob{'a', 'b', 'c'}), SqlValue("r1"),
                                   SqlValue::null()}));
}

}  // namespace
}  // namespace vemo_sync_core::pull
