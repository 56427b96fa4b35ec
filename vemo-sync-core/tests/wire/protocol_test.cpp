/*
 * Checks both directions of the hub protocol. Client messages are built as JSON and compared with
 * their exact text, while hub frames go through parse_hub_message and are compared with whole
 * HubMessage values or with a part of the error text. Small builders supply the frames and the
 * expected values, and a single table holds most of the accepted and refused cases. Later tests
 * cover table lookup, the more lenient read_hub_frame, the stored form of conflict data, and the
 * quoting and length of hub text in errors.
 */
#include "vemo-sync-core/src/wire/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vemo_sync_core {
namespace {

using nlohmann::json;

// A failed write is recorded without stopping the test and yields an empty string, so the caller's
// comparison with the expected text fails as well and shows which message was involved.
std::string text_of(const json& j) {
  auto t = to_wire_text(j);
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return t.value_or("");
}

// Exact text is compared, so member order counts. The JSON object type keeps its members sorted by
// name, which is why each expected text has payload before rid before type, and limit before
// schema before since.
TEST(ClientMessages, WrittenByteForByte) {
  // The arguments are rid, table, schema, since and limit. With since at 5 and a snapshot under
  // way, both snapshot members are expected in the text.
  PullChangesMessage snap = PullChangesMessage::make("r3", "message", 1, 5, 1000);
  snap.payload.snapshot = true;
  snap.payload.snapshot_version = 9;
  // Differs from the message above only in rid and in since being 0. The version is set here too,
  // yet the expected text has the snapshot flag and no snapshot_version.
  PullChangesMessage snap_from_zero = PullChangesMessage::make("r5", "message", 1, 0, 1000);
  snap_from_zero.payload.snapshot = true;
  snap_from_zero.payload.snapshot_version = 9;
  PullChangesMessage plain_with_version = PullChangesMessage::make("r6", "tag", 1, 7, 50);
  plain_with_version.payload.snapshot_version = 4;  // never written without snapshot

  // The rows cover what a column can hold: UTF-8 text with a newline, null, integers and a
  // fraction. Each row lists its values in the order of the keys, so both have six entries.
  PushChangesPayload push{
      "contact",
      {"id", "name", "device_id", "deleted_at", "sync_version", "_lww_ts"},
      {{"a", "Zo\xC3\xAB\n", "dev", nullptr, 0, 995}, {"b", 1.5, "dev", 995, 0, 995}},
      3};

  // The message is held as JSON rather than as its own type, so that auth, pull, push and ping
  // messages fit in one table.
  struct Case {
    const char* name;
    json message;
    const char* text;
  };
  const Case cases[] = {
      {"auth escapes quotes and backslashes",
       AuthMessage::make("d1_abc", "dev-1", "tok\"en\\", 1700000000).to_json(),
       R"({"payload":{"client_time":1700000000,"device_id":"dev-1","token":"tok\"en\\"},)"
       R"("rid":"d1_abc","type":"auth"})"},
      {"version_check has no payload", VersionCheckMessage::make("r1").to_json(),
       R"({"rid":"r1","type":"version_check"})"},
      {"pull without limit writes null",
       PullChangesMessage::make("r2", "thread", 2, 0, std::nullopt).to_json(),
       R"({"payload":{"limit":null,"schema":2,"since":0,"table":"thread"},"rid":"r2",)"
       R"("type":"pull_changes"})"},
      {"pull in a snapshot", snap.to_json(),
       R"({"payload":{"limit":1000,"schema":1,"since":5,"snapshot":true,"snapshot_version":9,)"
       R"("table":"message"},"rid":"r3","type":"pull_changes"})"},
      {"snapshot from zero leaves the version out", snap_from_zero.to_json(),
       R"({"payload":{"limit":1000,"schema":1,"since":0,"snapshot":true,"table":"message"},)"
       R"("rid":"r5","type":"pull_changes"})"},
      {"no snapshot members outside a snapshot", plain_with_version.to_json(),
       R"({"payload":{"limit":50,"schema":1,"since":7,"table":"tag"},"rid":"r6",)"
       R"("type":"pull_changes"})"},
      {"push with UTF-8 kept and control characters escaped",
       push_changes_message("r4", PushChangesPayloadRef::of(push)),
       "{\"payload\":{\"keys\":[\"id\",\"name\",\"device_id\",\"deleted_at\",\"sync_version\","
       "\"_lww_ts\"],\"recs\":[[\"a\",\"Zo\xC3\xAB\\n\",\"dev\",null,0,995],[\"b\",1.5,\"dev\","
       "995,0,995]],\"schema\":3,\"table\":\"contact\"},\"rid\":\"r4\",\"type\":\"push_changes\"}"},
      {"control character in a table name",
       PullChangesMessage::make("r7", "a\x01\"b", 1, 0, 1).to_json(),
       R"({"payload":{"limit":1,"schema":1,"since":0,"table":"a\u0001\"b"},"rid":"r7",)"
       R"("type":"pull_changes"})"},
      {"ping", ping_message(1700000000123), R"({"rid":"ping_1700000000123","type":"ping"})"},
  };
  // Non-fatal, so one changed message does not hide differences in the ones after it.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.message), c.text) << c.name;

  // The measuring text lists table, schema, keys, recs and has the envelope's length.
  auto measured = push_payload_text(PushChangesPayloadRef::of(push));
  ASSERT_TRUE(measured.has_value());
  // Here the members are not sorted by name, unlike in the text that is sent, so the two texts
  // cannot be compared directly.
  EXPECT_EQ(*measured,
            "{\"table\":\"contact\",\"schema\":3,\"keys\":[\"id\",\"name\",\"device_id\","
            "\"deleted_at\",\"sync_version\",\"_lww_ts\"],\"recs\":[[\"a\",\"Zo\xC3\xAB\\n\","
            "\"dev\",null,0,995],[\"b\",1.5,\"dev\",995,0,995]]}");
  // Compared with the payload's own text, without rid and type. Reordering members changes no byte
  // count, so the lengths must agree; an extra space or a different escape in either writer would
  // break this.
  EXPECT_EQ(measured->size(), text_of(push.to_json()).size());
}

// Strings are not checked when they are put into a JSON value, so bad bytes first show up when
// text is made. Both writers must then return a Serialization error and not let the JSON library's
// exception escape.
TEST(ClientMessages, InvalidUtf8IsAnErrorValue) {
  json bad = AuthMessage::make("r", "dev", "\xFF\xFE", 1).to_json();
  auto t = to_wire_text(bad);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), SyncError::Kind::Serialization);

  // The byte C3 starts a two-byte sequence whose second byte is absent. It sits in a row value, so
  // the measuring writer has to check record data as well.
  PushChangesPayload push{"t", {"id"}, {{"\xC3"}}, 1};
  auto m = push_payload_text(PushChangesPayloadRef::of(push));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), SyncError::Kind::Serialization);
}

// ---------------------------------------------------------------------------------------
// The hub-frame corpus.
// ---------------------------------------------------------------------------------------

HubMessage changes(std::string rid, ChangesPayload p) {
  return {HubMessage::Changes{std::move(rid), std::move(p)}};
}
// The rid is fixed to r in this builder and in the next two, so a frame compared with their result
// has to carry that rid.
HubMessage push_result(PushResultPayload p) { return {HubMessage::PushResult{"r", std::move(p)}}; }
HubMessage versions(VersionsPayload p) { return {HubMessage::Versions{"r", std::move(p)}}; }
HubMessage auth(std::optional<std::int64_t> offset) {
  return {HubMessage::AuthResult{"r", {true, offset}}};
}
// Takes no rid, because a Notify holds none: it answers no request, and a rid in the frame is
// ignored.
HubMessage notify(std::string table, std::int64_t version) {
  return {HubMessage::Notify{{std::move(table), version}}};
}

// A notify whose payload carries an unknown member nested `levels` arrays deep; the
// message reaches depth levels + 2.
std::string nested_frame(int levels) {
  // With 125 levels the outer object is depth 1, the payload depth 2 and the innermost array depth
  // 127, the last depth accepted; 126 levels reach 128 and are refused. The nesting sits in a
  // member the reader skips, so this also shows that skipped values count towards the limit.
  return R"({"type":"notify","payload":{"table":"t","version":1,"x":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}}";
}

// Puts type last, so the reader comes upon the payload before it knows which kind of message it
// belongs to.
std::string changes_frame(std::string_view payload) {
  return R"({"payload":)" + std::string(payload) + R"(,"rid":"r","type":"changes"})";
}
std::string push_frame(std::string_view payload) {
  return R"({"payload":)" + std::string(payload) + R"(,"rid":"r","type":"push_result"})";
}
// Takes the value for the single table t, in object or array form, and puts type first, unlike the
// two builders above.
std::string version_frame(std::string_view table_version) {
  return R"({"type":"versions","rid":"r","payload":{"tables":{"t":)" + std::string(table_version) +
         "}}}";
}

// Must begin with the opening brace: some cases use kPage + 1 to drop it and put their own first
// member in front, such as a snapshot_version or a second version.
constexpr const char* kPage =
    R"({"table":"thread","snapshot":false,"keys":["id","n"],"recs":[["a",1],["b",null]],)"
    R"("version":7,"complete":true})";

// The value that kPage reads to. Keep the two in step, since several cases compare one with the
// other. A snapshot_version that is absent and one that is null both read as no value.
ChangesPayload page(std::optional<std::int64_t> snapshot_version = std::nullopt) {
  return {"thread", false, {"id", "n"}, {{"a", 1}, {"b", nullptr}}, 7, true, snapshot_version};
}

// Data that is absent differs from data that is an empty array: nullopt stands for the first and
// an empty vector for the second.
ConflictVersion side(std::optional<std::vector<json>> data, std::string device,
                     std::optional<std::int64_t> version) {
  return {std::move(data), std::move(device), version};
}

struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<HubMessage> expected;  // none: the frame is refused
  // When left empty, the search for it succeeds at position 0 of whatever text there is, so such a
  // case checks only that the frame is refused with the right kind.
  const char* error_part = "";         // refused frames: a part of the reader's text
};

// A function and not a constant, as many frames and expected values are put together at run time
// from the builders above.
std::vector<FrameCase> frame_cases() {
  // The two sides differ on purpose: one has data and a null version, the other an empty data
  // array and a version of 3. Mixing up the sides, or null with empty, would show in the
  // comparison.
  const std::string conflict_payload =
      R"({"ok":false,"applied":["x"],"not_processed":[],"hub_data_version":4,"conflict":)"
      R"({"record_id":"a","your_version":{"data":[1,"s"],"device_id":"me","version":null},)"
      R"("winning_version":{"device_id":"hub","data":[],"version":3}}})";
  // Fields follow the struct's order, with the conflict third, whereas the frame names it last.
  // Members of an object are matched by name, so the order in the frame does not matter.
  PushResultPayload with_conflict{
      false,
      {"x"},
      ConflictInfo{"a", side(std::vector<json>{1, "s"}, "me", std::nullopt),
                   side(std::vector<json>{}, "hub", 3)},
      {},
      4};
  // The same conflict under ok = true: the reader must keep it and not drop it because the push
  // succeeded.
  PushResultPayload ok_conflict = with_conflict;
  ok_conflict.ok = true;
  std::string ok_conflict_payload = conflict_payload;
  // The first false in the text is the value of ok, which opens the object, so only that flag
  // changes. Moving another false in front of it would alter the wrong member.
  ok_conflict_payload.replace(ok_conflict_payload.find("false"), 5, "true");

  // Object members match by exact name, in whatever order. Unknown ones are skipped but must be
  // well-formed, and a known one given twice is refused. Table names are the exception: the later
  // entry replaces the earlier one whole, parents included. Integers must be written without
  // fraction or exponent, so 5.0 and 1e2 are refused. Arrays go by position: a page of six values
  // has no snapshot_version, seven include it, and five or eight are refused. An auth payload
  // array must spell out a null offset, although the object form may omit it.
  return {
      // Envelope and kinds.
      {"auth_result with offset",
       R"({"type":"auth_result","rid":"r","payload":{"ok":true,"clock_offset_seconds":-3}})",
       auth(-3)},
      {"auth_result without offset", R"({"type":"auth_result","rid":"r","payload":{"ok":true}})",
       auth(std::nullopt)},
      {"auth_result with null offset",
       R"({"type":"auth_result","rid":"r","payload":{"ok":true,"clock_offset_seconds":null}})",
       auth(std::nullopt)},
      {"auth_result without ok", R"({"type":"auth_result","rid":"r","payload":{}})", std::nullopt,
       "missing field `ok`"},
      {"type last reads like type first",
       R"({"payload":{"ok":true,"clock_offset_seconds":9},"rid":"r","type":"auth_result"})",
       auth(9)},
      {"pong ignores a payload", R"({"payload":{"anything":[1]},"type":"pong","rid":"p1"})",
       HubMessage{HubMessage::Pong{"p1"}}},
      {"notify ignores a rid", R"({"rid":5,"type":"notify","payload":{"table":"t","version":2}})",
       notify("t", 2)},
      {"unknown members skipped at every level",
       R"({"x":{"y":[1,2.5,"z"]},"type":"notify","payload":{"Table":1,"table":"t","version":2}})",
       notify("t", 2)},
      {"numbers too large for a double in skipped members",
       R"({"x":1e400,"type":"notify","payload":{"big":)" + std::string(400, '9') +
           R"(,"neg":-1e999,"table":"t","version":2}})",
       notify("t", 2)},
      {"error with all members",
       R"({"type":"error","rid":"r","payload":{"code":"schema_mismatch","table":"t",)"
       R"("your_schema":1,"required_schema":2}})",
       HubMessage{HubMessage::Error{"r", {ErrorCode::SchemaMismatch, "t", 1, 2}}}},
      {"error without rid", R"({"type":"error","payload":{"code":"server_error"}})", std::nullopt,
       "missing field `rid`"},
      {"error with an unknown code",
       R"({"type":"error","rid":"r","payload":{"code":"Stale_sync"}})", std::nullopt, "Stale_sync"},
      {"error with a numeric code", R"({"type":"error","rid":"r","payload":{"code":3}})",
       std::nullopt, "invalid type"},
      {"type differing in case", R"({"type":"Pong","rid":"r"})", std::nullopt,
       "unknown variant \"Pong\""},
      {"unknown type", R"({"type":"hello","rid":"r"})", std::nullopt, "unknown variant"},
      {"type not a string", R"({"type":1,"rid":"r"})", std::nullopt, "variant identifier"},
      {"missing type", R"({"rid":"r"})", std::nullopt, "missing field `type`"},
      {"repeated type", R"({"type":"pong","rid":"r","type":"pong"})", std::nullopt,
       "duplicate field `type`"},
      {"repeated rid, type last", R"({"rid":"a","rid":"b","type":"pong"})", std::nullopt,
       "duplicate field `rid`"},
      {"repeated rid, type first", R"({"type":"pong","rid":"a","rid":"b"})", std::nullopt,
       "duplicate field `rid`"},
      {"rid not a string", R"({"type":"pong","rid":7})", std::nullopt, "invalid type"},
      {"not an object", R"("pong")", std::nullopt, "internally tagged enum HubMessage"},
      {"empty text", "", std::nullopt, "EOF"},
      // Trailer.
      {"trailing whitespace", "{\"type\":\"pong\",\"rid\":\"r\"} \t\r\n",
       HubMessage{HubMessage::Pong{"r"}}},
      {"two objects in one frame", R"({"type":"pong","rid":"r"}{"type":"pong","rid":"r"})",
       std::nullopt, "trailing characters"},
      {"trailing garbage", R"({"type":"pong","rid":"r"} x)", std::nullopt, "trailing"},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"pong\",\"rid\":\"r\"}", std::nullopt},
      {"unterminated", R"({"type":"pong","rid":"r")", std::nullopt, "EOF"},
      {"malformed skipped member", R"({"x":[1,],"type":"pong","rid":"r"})", std::nullopt},
      {"malformed ignored payload", R"({"payload":{"a":tru},"rid":"r","type":"pong"})",
       std::nullopt},
      {"invalid UTF-8 in a string", "{\"type\":\"pong\",\"rid\":\"\xC3\x28\"}", std::nullopt,
       "unicode"},
      {"lone surrogate escape", R"({"type":"pong","rid":"\ud800"})", std::nullopt, "surrogate"},
      {"escapes decoded", R"({"type":"pong","rid":"a\u00e9\ud83d\ude00\n"})",
       HubMessage{HubMessage::Pong{"a\xC3\xA9\xF0\x9F\x98\x80\n"}}},
      {"escaped key matches", R"({"typ\u0065":"pong","rid":"r"})",
       HubMessage{HubMessage::Pong{"r"}}},
      // Integers.
      {"minimum integer",
       R"({"type":"notify","payload":{"table":"t","version":-9223372036854775808}})",
       notify("t", INT64_MIN)},
      {"maximum integer",
       R"({"type":"notify","payload":{"table":"t","version":9223372036854775807}})",
       notify("t", INT64_MAX)},
      {"2^63 refused", R"({"type":"notify","payload":{"table":"t","version":9223372036854775808}})",
       std::nullopt, "invalid value"},
      {"below -2^63 refused",
       R"({"type":"notify","payload":{"table":"t","version":-9223372036854775809}})", std::nullopt,
       "invalid value"},
      {"fraction refused", R"({"type":"notify","payload":{"table":"t","version":5.0}})",
       std::nullopt, "floating point"},
      {"exponent refused", R"({"type":"notify","payload":{"table":"t","version":1e2}})",
       std::nullopt, "floating point"},
      {"string integer refused", R"({"type":"notify","payload":{"table":"t","version":"5"}})",
       std::nullopt, "invalid type"},
      {"null required integer refused",
       R"({"type":"notify","payload":{"table":"t","version":null}})", std::nullopt, "invalid type"},
      {"leading zero refused", R"({"type":"notify","payload":{"table":"t","version":01}})",
       std::nullopt},
      // Depth.
      {"depth 127 accepted", nested_frame(125), notify("t", 1)},
      {"depth 128 refused", nested_frame(126), std::nullopt, "recursion limit"},
      // Versions.
      {"empty tables", R"({"type":"versions","rid":"r","payload":{"tables":{}}})", versions({})},
      {"missing tables", R"({"type":"versions","rid":"r","payload":{}})", std::nullopt,
       "missing field `tables`"},
      {"table named twice keeps the later",
       R"({"type":"versions","rid":"r","payload":{"tables":{"t":{"data":1,"schema":1},)"
       R"("t":{"data":2,"schema":3,"depends_on":["u"]}}}})",
       versions({{{"t", {2, 3, std::vector<std::string>{"u"}}}}})},
      {"later value of a name drops the earlier parents",
       R"({"type":"versions","rid":"r","payload":{"tables":{"t":{"data":1,"schema":1,)"
       R"("depends_on":["x","y"]},"u":[4,5,[]],"t":{"data":2,"schema":3},"a":[6,7,null]}}})",
       versions({{{"t", {2, 3, std::nullopt}},
                  {"u", {4, 5, std::vector<std::string>{}}},
                  {"a", {6, 7, std::nullopt}}}})},
      {"long, empty and escaped parent names",
       version_frame(R"({"data":1,"schema":1,"depends_on":[")" + std::string(20000, 'p') +
                     R"(","","\u00e9",")" + std::string(130, 'q') + R"("]})"),
       versions({{{"t", {1, 1, std::vector<std::string>{std::string(20000, 'p'), "", "\u00e9",
                                                        std::string(130, 'q')}}}}})},
      {"table version with null depends_on",
       version_frame(R"({"data":-1,"schema":1,"depends_on":null})"),
       versions({{{"t", {-1, 1, std::nullopt}}}})},
      {"table version data 1.0", version_frame(R"({"data":1.0,"schema":1})"), std::nullopt,
       "floating point"},
      {"table version data repeated", version_frame(R"({"data":1,"data":2,"schema":1})"),
       std::nullopt, "duplicate field `data`"},
      // Pages.
      {"page without snapshot_version", changes_frame(kPage), changes("r", page())},
      {"page with null snapshot_version",
       changes_frame(R"({"snapshot_version":null,)" + std::string(kPage + 1)),
       changes("r", page())},
      {"page with snapshot_version",
       changes_frame(R"({"snapshot_version":12,)" + std::string(kPage + 1)),
       changes("r", page(12))},
      {"empty last page",
       changes_frame(
           R"({"table":"t","snapshot":true,"keys":[],"recs":[],"version":0,"complete":true})"),
       changes("r", {"t", true, {}, {}, 0, true, std::nullopt})},
      {"page without complete",
       changes_frame(R"({"table":"t","snapshot":true,"keys":[],"recs":[],"version":0})"),
       std::nullopt, "missing field `complete`"},
      {"page with Complete in another case",
       changes_frame(
           R"({"table":"t","snapshot":true,"keys":[],"recs":[],"version":0,"Complete":true})"),
       std::nullopt, "missing field `complete`"},
      {"page naming version twice", changes_frame(R"({"version":1,)" + std::string(kPage + 1)),
       std::nullopt, "duplicate field `version`"},
      {"page version -1",
       changes_frame(
           R"({"table":"t","snapshot":false,"keys":[],"recs":[],"version":-1,"complete":false})"),
       changes("r", {"t", false, {}, {}, -1, false, std::nullopt})},
      {"page version as string",
       changes_frame(
           R"({"table":"t","snapshot":false,"keys":[],"recs":[],"version":"1","complete":false})"),
       std::nullopt, "invalid type"},
      {"rec that is an object",
       changes_frame(
           R"({"table":"t","snapshot":false,"keys":[],"recs":[{}],"version":1,"complete":false})"),
       std::nullopt, "invalid type"},
      {"number in keys",
       changes_frame(
           R"({"table":"t","snapshot":false,"keys":[1],"recs":[],"version":1,"complete":false})"),
       std::nullopt, "invalid type"},
      {"rec values of any type kept as they came",
       changes_frame(R"({"table":"t","snapshot":false,"keys":["a"],"recs":[[{"b":[true]},)"
                     R"(18446744073709551615,-0.5,"\"",false]],"version":1,"complete":false})"),
       changes("r", {"t",
                     false,
                     {"a"},
                     {{json{{"b", {true}}}, json(18446744073709551615ULL), -0.5, "\"", false}},
                     1,
                     false,
                     std::nullopt})},
      {"page as an array of six",
       changes_frame(R"(["thread",false,["id","n"],[["a",1],["b",null]],7,true])"),
       changes("r", page())},
      {"page as an array of seven", changes_frame(R"(["t",true,[],[],3,false,2])"),
       changes("r", {"t", true, {}, {}, 3, false, 2})},
      {"page as an array of five", changes_frame(R"(["t",true,[],[],3])"), std::nullopt,
       "invalid length"},
      {"page as an array of eight", changes_frame(R"(["t",true,[],[],3,false,2,0])"), std::nullopt,
       "invalid length"},
      // Push results.
      {"push result with a conflict", push_frame(conflict_payload), push_result(with_conflict)},
      {"push result ok with a conflict still reads it", push_frame(ok_conflict_payload),
       push_result(ok_conflict)},
      {"push result with null conflict",
       push_frame(
           R"({"ok":true,"applied":[],"conflict":null,"not_processed":[],"hub_data_version":1})"),
       push_result({true, {}, std::nullopt, {}, 1})},
      {"push result with an empty conflict",
       push_frame(
           R"({"ok":true,"applied":[],"conflict":{},"not_processed":[],"hub_data_version":1})"),
       std::nullopt, "missing field `record_id`"},
      {"number in applied",
       push_frame(R"({"ok":true,"applied":[1],"not_processed":[],"hub_data_version":1})"),
       std::nullopt, "invalid type"},
      {"number in not_processed",
       push_frame(R"({"ok":true,"applied":[],"not_processed":[2],"hub_data_version":1})"),
       std::nullopt, "invalid type"},
      {"conflict data as an object",
       push_frame(R"({"ok":false,"applied":[],"not_processed":[],"hub_data_version":1,)"
                  R"("conflict":{"record_id":"a","your_version":{"data":{},"device_id":"d"},)"
                  R"("winning_version":{"device_id":"h"}}})"),
       std::nullopt, "invalid type"},
      {"conflict with null device_id",
       push_frame(R"({"ok":false,"applied":[],"not_processed":[],"hub_data_version":1,)"
                  R"("conflict":{"record_id":"a","your_version":{"device_id":null},)"
                  R"("winning_version":{"device_id":"h"}}})"),
       std::nullopt, "invalid type"},
      {"conflict with null winning_version",
       push_frame(R"({"ok":false,"applied":[],"not_processed":[],"hub_data_version":1,)"
                  R"("conflict":{"record_id":"a","your_version":{"device_id":"d"},)"
                  R"("winning_version":null}})"),
       std::nullopt, "invalid type"},
      {"conflict sides as arrays",
       push_frame(R"([false,[],["a",[null,"me",null],[["v"],"hub",2]],[],1])"),
       push_result({false,
                    {},
                    ConflictInfo{"a", side(std::nullopt, "me", std::nullopt),
                                 side(std::vector<json>{"v"}, "hub", 2)},
                    {},
                    1})},
      // Array forms of the envelope and short payloads.
      {"pong as an array", R"(["pong","p9"])", HubMessage{HubMessage::Pong{"p9"}}},
      {"notify array with a rid", R"(["notify","r",{"table":"t","version":1}])", std::nullopt,
       "expected struct NotifyPayload"},
      {"notify array", R"(["notify",{"table":"t","version":1}])", notify("t", 1)},
      {"auth payload array of one boolean", R"(["auth_result","r",[true]])", std::nullopt,
       "invalid length"},
      {"auth payload array with null offset", R"(["auth_result","r",[true,null]])",
       auth(std::nullopt)},
      {"empty array", "[]", std::nullopt, "missing field `type`"},
      {"array missing its payload", R"(["notify"])", std::nullopt, "invalid length"},
  };
}

TEST(HubFrames, AcceptedOrRefused) {
  // The table is built once and lives until the loop ends, so c can refer to its entries.
  for (const auto& c : frame_cases()) {
    auto got = parse_hub_message(c.frame);
    if (c.expected) {
      // Fatal, because the comparison below reads the value, which exists only when the frame was
      // accepted.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // Compares the whole message, so the kind, the rid and each optional member have to match,
      // not just the fact that the frame was read.
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      // Fatal as well: the two checks below read the error, which an accepted frame does not have.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), SyncError::Kind::Serialization) << c.name;
      // Only a part is looked for, so the rest of the message, such as a position, may change
      // without breaking the case.
      EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }
}

// The engine looks each of its tables up by name in the hub's reply; names are sorted once
// after reading, so lookups must hold for names out of order, prefixes of each other and
// names the hub never sent.
TEST(HubFrames, VersionsLookUpEachTableByName) {
  auto got = parse_hub_message(
      R"({"type":"versions","rid":"r","payload":{"tables":{"thread":[3,1,null],"th":[9,9,[]],)"
      R"("a":[1,2,null],"thread":[4,1,null],"message":{"data":7,"schema":2,"depends_on":["thread"]}}}})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const TableVersions& tables = got->get_if<HubMessage::Versions>()->payload.tables;
  // Five entries are sent but thread comes twice, so four remain. The expected data of 4 for
  // thread, not 3, shows that the later one was kept.
  EXPECT_EQ(tables.size(), 4u);
  struct Want {
    const char* name;
    std::int64_t data;
    std::int64_t schema;
  };
  for (const Want& w : {Want{"thread", 4, 1}, Want{"th", 9, 9}, Want{"a", 1, 2},
                        Want{"message", 7, 2}}) {
    // The lookup returns a pointer, null for an unknown name, so it is checked before its numbers
    // are read.
    const TableVersions::Numbers* n = tables.find(w.name);
    ASSERT_NE(n, nullptr) << w.name;
    EXPECT_EQ(n->data, w.data) << w.name;
    EXPECT_EQ(n->schema, w.schema) << w.name;
  }
  // Chosen around the sorted names a, message, th, thread. The empty name sorts before all of
  // them, b and t fall into gaps, threads extends an existing name and zzz lies past the end,
  // where a search could run off the list.
  for (const char* absent : {"", "t", "threads", "b", "zzz"}) {
    EXPECT_EQ(tables.find(absent), nullptr) << absent;
  }
}

TEST(HubFrames, ReadsWhatTheWriterWrites) {
  // A page written by the JSON writer (members sorted, type last) reads back whole.
  json rec = json::array({"id-1", 42, -7, 3.25, nullptr, true, "caf\xC3\xA9 \"q\" \\"});
  // The row is used twice, so a reader that left something behind from the first row would show it
  // in the second. The row itself mixes signed integers, a fraction, null, a boolean and text that
  // needs escapes.
  json frame = {{"type", "changes"},
                {"rid", "dev_abc"},
                {"payload",
                 {{"table", "message"},
                  {"snapshot", true},
                  {"keys", {"id", "a", "b", "c", "d", "e", "f"}},
                  {"recs", json::array({rec, rec})},
                  {"version", 12},
                  {"complete", false},
                  {"snapshot_version", 11}}}};
  auto got = parse_hub_message(frame.dump());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto* c = got->get_if<HubMessage::Changes>();
  ASSERT_NE(c, nullptr);
  // The rid and the type name are asked of the message itself, which answers for whichever kind it
  // holds.
  EXPECT_EQ(got->rid(), "dev_abc");
  EXPECT_EQ(got->type_name(), "changes");
  // Fatal, since the next line reads the second row.
  ASSERT_EQ(c->payload.recs.size(), 2u);
  // Turns the row that was read back into a JSON array, so that all seven values are compared with
  // the original at once.
  EXPECT_EQ(json(c->payload.recs[1]), rec);
  EXPECT_EQ(c->payload.snapshot_version, 11);
}

// A page whose envelope reads while its payload does not is told to the request it answers:
// its rid, table and (when the refused row holds it) the record id. Anything else that is
// refused stays a read error, and the strict reader refuses all of them alike.
TEST(HubFrames, RefusedPagesNameTheirRequestTableAndRecord) {
  // Larger than the biggest double, which has 309 digits, so it cannot be stored as a row value.
  // In a member the reader skips, a number of this size is accepted.
  const std::string huge(400, '9');
  struct Case {
    const char* name;
    std::string frame;
    bool refused_page;  // false: a read error
    std::optional<std::string> table;
    std::optional<std::string> record_id;  // under the column "id"
  };
  // Ends inside the payload, after the table, so each case adds the remaining members and closes
  // both objects itself.
  const std::string head = R"({"type":"changes","rid":"r1","payload":{"table":"thread",)";
  // The record id comes from the refused row, not from the first one: rows a and t9, with the huge
  // number in the second, give t9. It is found through the position of id in keys, even when the
  // keys come after the rows, and an integer id is given as text, so 7 becomes "7". There is none
  // when the id is itself the refused value or is 300 characters long. Without a single readable
  // rid, a payload and a well-formed frame, there is no request to name, so the result is an
  // error.
  const Case cases[] = {
      {"an integer of 400 digits",
       head + R"("snapshot":false,"keys":["id","n"],"recs":[["a",1],["t9",)" + huge +
           R"(]],"version":3,"complete":true}})",
       true, "thread", "t9"},
      {"a number beyond a double, integer key",
       head + R"("snapshot":false,"keys":["n","id"],"recs":[[1e400,7]],"version":3,)"
              R"("complete":true}})",
       true, "thread", "7"},
      {"a value in a nested array",
       head + R"("snapshot":false,"keys":["id","n"],"recs":[["t1",[1,)" + huge +
           R"(]]],"version":3,"complete":true}})",
       true, "thread", "t1"},
      {"keys after the rows, rid after the payload",
       R"({"type":"changes","payload":{"table":"thread","snapshot":false,"recs":[["t2",)" + huge +
           R"(]],"keys":["id","n"],"version":3,"complete":true},"rid":"r1"})",
       true, "thread", "t2"},
      {"payload before type",
       R"({"payload":{"table":"thread","snapshot":false,"keys":["id"],"recs":[[)" + huge +
           R"(]],"version":3,"complete":true},"rid":"r1","type":"changes"})",
       true, "thread", std::nullopt},
      {"a long record id is not kept",
       head + R"("snapshot":false,"keys":["id","n"],"recs":[[")" + std::string(300, 'i') + R"(",)" +
           huge + R"(]],"version":3,"complete":true}})",
       true, "thread", std::nullopt},
      {"complete missing", head + R"("snapshot":false,"keys":["id"],"recs":[],"version":3}})", true,
       "thread", std::nullopt},
      {"a version beyond 64 bits",
       head + R"("snapshot":false,"keys":["id"],"recs":[],"version":)" + huge +
           R"(,"complete":true}})",
       true, "thread", std::nullopt},
      {"array form",
       R"(["changes","r1",["thread",false,["id","n"],[["t3",)" + huge + R"(]],3,true]])", true,
       "thread", "t3"},
      {"table not a string",
       R"({"type":"changes","rid":"r1","payload":{"table":1,"snapshot":false,"keys":[],)"
       R"("recs":[],"version":3,"complete":true}})",
       true, std::nullopt, std::nullopt},
      {"rid not a string", R"({"type":"changes","rid":5,"payload":{"table":"thread"}})", false,
       std::nullopt, std::nullopt},
      {"rid missing", R"({"type":"changes","payload":{"table":"thread"}})", false, std::nullopt,
       std::nullopt},
      {"payload missing", R"({"type":"changes","rid":"r1"})", false, std::nullopt, std::nullopt},
      {"rid twice", R"({"type":"changes","rid":"r1","rid":"r2","payload":{"table":"t"}})", false,
       std::nullopt, std::nullopt},
      {"not well-formed",
       head + R"("snapshot":false,"keys":["id"],"recs":[[)" + huge + R"(]],"version":3,)", false,
       std::nullopt, std::nullopt},
      {"another kind of reply",
       R"({"type":"push_result","rid":"r1","payload":{"ok":true,"applied":[)" + huge + "]}}", false,
       std::nullopt, std::nullopt},
      {"two values", head + R"("snapshot":false}} {})", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The strict reader has to refuse each of these, whether or not the other reader can name the
    // request.
    EXPECT_FALSE(parse_hub_message(c.frame).has_value()) << c.name;
    auto got = read_hub_frame(c.frame);
    if (!c.refused_page) {
      EXPECT_FALSE(got.has_value()) << c.name;
      // There is no page to look at in a read error, so the checks below apply only to frames that
      // named their request.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    // A refused page is a successful result of its own kind. Callers of read_hub_frame therefore
    // have to look for it and must not take a value to mean that the page was read.
    const auto* page = got->get_if<HubMessage::RefusedPage>();
    ASSERT_NE(page, nullptr) << c.name;
    EXPECT_EQ(got->rid(), "r1") << c.name;
    // Still reported as changes, the same name a page that was read has, so the type name alone
    // does not tell the two apart.
    EXPECT_EQ(got->type_name(), "changes") << c.name;
    EXPECT_EQ(page->table, c.table) << c.name;
    // The caller names the id column, as the frame does not say which of its keys identifies a
    // record.
    EXPECT_EQ(page->record_id("id"), c.record_id) << c.name;
    // The reason must be word for word the strict reader's error, so that both readers explain a
    // refusal in the same way.
    EXPECT_EQ(page->reason, parse_hub_message(c.frame).error().text()) << c.name;
  }
  // Frames that read are read alike.
  const std::string good = head + R"("snapshot":false,"keys":[],"recs":[],"version":3,)"
                                  R"("complete":true}})";
  // Compares the two results whole, which covers the rid and each member of the page.
  EXPECT_EQ(read_hub_frame(good), parse_hub_message(good));
}

// A conflict's data is stored as the JSON writer writes it, whatever form the hub wrote the
// values in: the writer's own text of the same array is the oracle.
TEST(HubFrames, ConflictDataReadsAsTheJsonWriterWritesIt) {
  // The spellings differ from what the writer produces: 1.50 loses its last zero, the member a
  // moves in front of b, and spellings with exponents are written anew. The integers include the
  // largest unsigned and the smallest signed 64-bit value, and one of 30 digits that fits neither
  // and becomes a double.
  const char* arrays[] = {
      "[]",
      R"(["r1","caf\u00e9\n\"q\"",42,-0,1.50,2.5e3,1E-2,null,true,false])",
      R"([18446744073709551615,-9223372036854775808,123456789012345678901234567890])",
      R"([{"b":1,"a":[2.50,{"d":null,"c":"x"}]},[],{},[[[]]]])",
  };
  for (const char* array : arrays) {
    // Only your_version carries the array under test. The null on the winning side checks that a
    // missing value stays missing and does not turn into an empty array or the text null.
    const std::string frame =
        R"({"type":"push_result","rid":"r","payload":{"ok":false,"applied":[],)"
        R"("not_processed":[],"hub_data_version":1,"conflict":{"record_id":"a",)"
        R"("your_version":{"device_id":"d","data":)" +
        std::string(array) + R"(},"winning_version":{"device_id":"h","data":null}}}})";
    auto got = parse_hub_message(frame);
    ASSERT_TRUE(got.has_value()) << array << ": " << got.error().text();
    const auto& conflict = got->get_if<HubMessage::PushResult>()->payload.conflict;
    ASSERT_TRUE(conflict.has_value());
    // Has to hold for the empty array too, which is data with no elements and not the absence of
    // data.
    ASSERT_TRUE(conflict->your_version.data.has_value());
    EXPECT_FALSE(conflict->winning_version.data.has_value());
    const json oracle = json::parse(array);
    // The hub's own spelling must not survive: the stored text has to equal what parsing and
    // writing the array again gives.
    EXPECT_EQ(conflict->your_version.data->json_text(), oracle.dump()) << array;
    // Counts only the outermost elements, so the last array has four, however deep its members go.
    EXPECT_EQ(conflict->your_version.data->size(), oracle.size()) << array;
  }
}

// Texts the hub chose reach error texts and log lines quoted and cut: a hub cannot forge
// a line with a newline nor make one record huge.
TEST(HubFrames, HubChosenTextsInErrorsAreQuotedAndBounded) {
  // The character at index 1 is a real newline, which the first case below cuts out and replaces
  // with its JSON escape.
  const std::string long_name = "x\nforged line " + std::string(100000, 'y');
  const std::string big_number(5000, '9');
  // The name is unknown as a type, the number stands where a table name belongs, and the last
  // frame is valid. In the first, a raw newline would be refused as a control character before the
  // type was looked at, so it is sent as an escape and becomes a newline only once decoded.
  const std::string cases[] = {
      R"({"type":")" + long_name.substr(0, 1) + "\\n" + long_name.substr(2) + R"(","rid":"r"})",
      R"({"type":"notify","payload":{"table":)" + big_number + R"(,"version":1}})",
      R"({"type":"error","rid":"r","payload":{"code":"server_error","table":")" +
          std::string(100000, 't') + R"(\n"}})",
  };
  for (const std::string& frame : cases) {
    auto parsed = parse_hub_message(frame);
    // Covers both ways to a log line: the error text for frames that are refused, and the debug
    // text of the payload for the error message that is accepted.
    std::string shown = parsed ? parsed->get_if<HubMessage::Error>()->payload.debug_string()
                               : parsed.error().to_string();
    // The inputs run from 5000 to over 100000 characters, so this holds only if the hub's text is
    // cut. On failure just the first 300 characters are printed.
    EXPECT_LT(shown.size(), 1000u) << shown.substr(0, 300);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown.substr(0, 300);
  }
  // The text is four bytes, the last two forming one letter. A limit of 3 would split that letter,
  // so the cut moves back to two bytes; the count in brackets is the length of the full text.
  EXPECT_EQ(debug_quoted_bounded("ab\xC3\xA9", 3), "\"ab\"... (4 bytes)");
}

TEST(HubFrames, ErrorPayloadDebugNamesMembersInOrder) {
  // The two schema fields differ, one empty and one set, so swapping them in the output would be
  // noticed.
  ErrorPayload p{ErrorCode::MessageTooLarge, "thread", std::nullopt, 4};
  EXPECT_EQ(p.debug_string(),
            "ErrorPayload { code: MessageTooLarge, table: Some(\"thread\"), your_schema: None, "
            "required_schema: Some(4) }");
}

// The table name comes from the hub and ends up in a log line: control characters must not
// break that line.
TEST(HubFrames, ErrorPayloadDebugEscapesControlCharactersInTable) {
  ErrorPayload p{ErrorCode::TableNotFound, "a\"b\nc\x01", std::nullopt, std::nullopt};
  EXPECT_EQ(p.debug_string(),
            "ErrorPayload { code: TableNotFound, table: Some(\"a\\\"b\\nc\\u{1}\"), "
            "your_schema: None, required_schema: None }");
}

}  // namespace
}  // namespace vemo_sync_core
