// A page's rows as the reader keeps them: values by kind, their JSON text, rows built from
// JSON values, and a page that outlives the buffer it was read from.
#include "vemo-sync-core/src/wire/page_rows.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {
namespace {

using nlohmann::json;

ChangesPayload read_page(std::string_view recs) {
  std::string frame = R"({"type":"changes","rid":"r","payload":{"table":"t","snapshot":false,)"
                      R"("keys":[],"recs":)" +
                      std::string(recs) + R"(,"version":1,"complete":true}})";
  auto m = parse_hub_message(frame);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  if (!m) return {};
  return std::move(m->get_if<HubMessage::Changes>()->payload);
}

TEST(PageRows, ValuesByKindAndTheirJsonText) {
  struct Case {
    const char* value;  // as the hub writes it
    RowValue::Kind kind;
    std::string json_text;
  };
  using K = RowValue::Kind;
  const Case cases[] = {
      {"null", K::Null, "null"},
      {"true", K::Boolean, "true"},
      {"false", K::Boolean, "false"},
      {"-0", K::Number, "0"},
      {"9223372036854775807", K::Number, "9223372036854775807"},
      {"18446744073709551615", K::Number, "18446744073709551615"},
      {"1.50", K::Number, "1.5"},
      {"1E2", K::Number, "100.0"},
      {"1e-400", K::Number, "0.0"},
      {R"("a\u00e9\"\n")", K::String, "\"a\xC3\xA9\\\"\\n\""},
      {R"("")", K::String, R"("")"},
      {"[ ]", K::Array, "[]"},
      {R"([1.50, "\u00e9", {"z":1,"a":2}])", K::Array, "[1.5,\"\xC3\xA9\",{\"z\":1,\"a\":2}]"},
      // Objects keep the hub's member order at every level; a member named twice keeps
      // its first place and its later value.
      {R"({"b":1,"a":{"d":2,"c":3}})", K::Object, R"({"b":1,"a":{"d":2,"c":3}})"},
      {R"({"x":1,"y":2,"x":3})", K::Object, R"({"x":3,"y":2})"},
  };
  for (const auto& c : cases) {
    ChangesPayload page = read_page(std::string("[[") + c.value + "]]");
    ASSERT_EQ(page.recs.size(), 1u) << c.value;
    const RowView row = page.recs[0];
    ASSERT_EQ(row.size(), 1u) << c.value;
    EXPECT_EQ(row[0].kind(), c.kind) << c.value;
    EXPECT_EQ(row[0].json_text(), c.json_text) << c.value;
  }
}

TEST(PageRows, NumbersReadByTheirKind) {
  ChangesPayload page = read_page(R"([[-9223372036854775808,18446744073709551615,0.25,)"
                                  R"(36893488147419103232]])");
  const RowView row = page.recs[0];
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0].number_kind(), RowValue::NumberKind::Int);
  EXPECT_EQ(row[0].as_int(), INT64_MIN);
  EXPECT_EQ(row[1].number_kind(), RowValue::NumberKind::Uint);
  EXPECT_EQ(row[1].as_uint(), UINT64_MAX);
  EXPECT_EQ(row[2].number_kind(), RowValue::NumberKind::Float);
  EXPECT_EQ(row[2].as_double(), 0.25);
  EXPECT_EQ(row[3].number_kind(), RowValue::NumberKind::Float);  // past 64 bits
  EXPECT_EQ(row[3].as_double(), 36893488147419103232.0);
}

TEST(PageRows, RowsKeepTheirLengthsAndOrder) {
  ChangesPayload page = read_page(R"([[],["a",1],[null],[[],{},"x\u0000y"],[]])");
  ASSERT_EQ(page.recs.size(), 5u);
  std::vector<json> rows;
  for (const RowView& row : page.recs) rows.push_back(json(row));
  EXPECT_EQ(json(rows), json::parse(R"([[],["a",1],[null],[[],{},"x\u0000y"],[]])"));
  // A string may hold any character, the zero byte too.
  EXPECT_EQ(page.recs[3][2].str(), std::string_view("x\0y", 3));
}

TEST(PageRows, BuiltFromJsonValuesEqualsTheSameRowsRead) {
  const json row = json::parse(R"(["id-1",42,-7,3.25,null,true,"caf\u00e9",[1,{"k":"v"}],)"
                               R"(18446744073709551615])");
  PageRows built;
  built.push_back(row.get<std::vector<json>>());
  built.push_back(std::vector<json>{});
  ChangesPayload read = read_page(json::array({row, json::array()}).dump());
  EXPECT_EQ(built, read.recs);
  EXPECT_EQ(json(built[0]), row);
  // A string built from a JSON value may hold bytes that are not UTF-8.
  PageRows odd{{json(std::string("\xFF\xF5", 2)), json(1)}};
  ASSERT_EQ(odd[0].size(), 2u);
  EXPECT_EQ(odd[0][0].str(), std::string_view("\xFF\xF5", 2));
  EXPECT_EQ(odd[0][1].as_int(), 1);
}

TEST(PageRows, PageOutlivesTheBufferItWasReadFrom) {
  // The link hands the reader a view of its read buffer and reuses the buffer at once.
  std::string buffer = R"({"type":"changes","rid":"r","payload":{"table":"thread",)"
                       R"("snapshot":false,"keys":["id","subject"],"recs":[["t1","Hello"],)"
                       R"(["t2",{"a":[1]}]],"version":3,"complete":true}})";
  auto m = parse_hub_message(std::string_view(buffer));
  ASSERT_TRUE(m.has_value());
  buffer.assign(buffer.size(), '#');
  buffer.clear();
  buffer.shrink_to_fit();
  const ChangesPayload& page = m->get_if<HubMessage::Changes>()->payload;
  EXPECT_EQ(page.table, "thread");
  EXPECT_EQ(page.keys, (std::vector<std::string>{"id", "subject"}));
  EXPECT_EQ(json(page.recs[0]), json::parse(R"(["t1","Hello"])"));
  EXPECT_EQ(page.recs[1][1].json_text(), R"({"a":[1]})");
}

}  // namespace
}  // namespace vemo_sync_core
