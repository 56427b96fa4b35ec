/*
 * Follows a queued change from a local edit to its removal after a push. In the fixture, SQL on a
 * tracked table fills the queue, which is read oldest first, grouped into a batch sharing one
 * column set, turned into payload text and finally cleared by comparing gen values. The order
 * inside those tests matters: edits come first and queue times are overwritten afterwards, so that
 * the expected text is fixed. The tests without the fixture need no store; they call row and
 * payload decoding, clock arithmetic and size trimming directly, partly against an independent
 * oracle built on nlohmann's DOM.
 */
#include "vemo-sync-core/src/queue/pending.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/engine/push_batch.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using nlohmann::json;
using testing::TempStore;

constexpr std::int64_t kOffset = 5;  // every updated_at is forced to 1000: lww is 995

// A tracked table whose columns include two reserved names, so the test sees that they
// are never read from the table.
class PendingQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.exec(
        "CREATE TABLE note (id TEXT PRIMARY KEY, title TEXT, body BLOB, score REAL, "
        "updated_at INTEGER, sync_version INTEGER, deleted_at INTEGER)");
    // From here on, plain INSERT, UPDATE and DELETE statements on note leave rows in
    // vemosync_pending with no further call, which the tests rely on. The device id given here is
    // also the one the expected records carry.
    auto r = install_bookkeeping(store_.db(), "dev-A", {TableConfig::make("note")});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  void exec(const std::string& sql) { store_.exec(sql); }

  std::vector<PendingChange> read() {
    // The limit of 50 is far above what a test queues, so a missing change is never due to the
    // limit.
    auto changes = pending::read_pending_changes(store_.db(), "note", 50);
    EXPECT_TRUE(changes.has_value()) << changes.error().to_string();
    // A failed read is already recorded as a test failure above; the empty list merely lets the
    // caller carry on to its own size check instead of dereferencing an error.
    return changes.value_or(std::vector<PendingChange>{});
  }

  // The payload of the next batch, as compact text, with a 1 MiB limit.
  Result<std::string> next_payload(std::int64_t offset = kOffset, std::uint64_t limit = 1 << 20) {
    auto changes = read();
    // An empty queue becomes an error, so a test that expects text cannot pass with a payload of
    // no records.
    if (changes.empty()) return fail(SyncError::app("nothing pending"));
    auto columns = store_.db().table_columns("note");
    if (!columns) return fail(columns.error());
    auto batch = push_batch::next_push_batch(changes, *columns, "id");
    if (!batch) return fail(batch.error());
    // The 3 is the schema number that shows up as "schema":3 in the expected text. The column set
    // comes from the batch rather than from the table, because a delete or a partial update sends
    // fewer keys than the table has columns.
    auto payload = pending::build_push_payload_for_columns(store_.db(), "note", batch->changes, 3,
                                                           limit, "id", offset, batch->columns);
    if (!payload) return fail(payload.error());
    return push_payload_text(PushChangesPayloadRef::of(*payload));
  }

  TempStore store_;
};

// The table's own columns in declared order, without its sync_version and deleted_at, followed by
// the four names the payload builder appends. The two reserved names therefore appear once, in the
// appended part.
constexpr const char* kAllKeys =
    R"("keys":["id","title","body","score","updated_at","device_id","deleted_at",)"
    R"("sync_version","_lww_ts"])";

TEST_F(PendingQueue, BuildsTheRecordOfEachRowCase) {
  const std::string head = R"({"table":"note","schema":3,)";
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string payload;
  };
  // Values line up with keys by position. In the first case the blob 0A0B becomes "Cgs=", and the
  // row's 777 in updated_at gives way to 995, while its sync_version 9 and deleted_at 4 go out as
  // 0 and null. The last case queues its change under dev-B yet expects dev-A, so the device in a
  // record is that of the store and not that of the queue row.
  const std::vector<Case> cases = {
      {"insert: values from its full payload, updated_at as lww",
       {"INSERT INTO note VALUES ('a', 'Hello', x'0A0B', 1.5, 777, 9, 4)"},
       head + kAllKeys + R"(,"recs":[["a","Hello","Cgs=",1.5,995,"dev-A",null,0,995]]})"},
      {"delete: the key alone, deleted at lww",
       {"INSERT INTO note (id, title) VALUES ('b', 'x')", "DELETE FROM note WHERE id = 'b'"},
       head + R"("keys":["id","device_id","deleted_at","sync_version","_lww_ts"],)"
              R"("recs":[["b","dev-A",995,0,995]]})"},
      {"changed columns: the key and the one column, from the payload",
       {"INSERT INTO note (id, title) VALUES ('a', 'Hello')", "DELETE FROM vemosync_pending",
        "UPDATE note SET title = 'T2' WHERE id = 'a'"},
       head + R"("keys":["id","title","device_id","deleted_at","sync_version","_lww_ts"],)"
              R"("recs":[["a","T2","dev-A",null,0,995]]})"},
      {"older payload without the key: the current row, its own updated_at",
       {"INSERT INTO note (id, title, updated_at) VALUES ('c', 'Now', 42)",
        R"(UPDATE vemosync_pending SET payload = '{"updated_at":{"t":"i","v":1}}')"},
       head + R"("keys":["id","updated_at","device_id","deleted_at","sync_version","_lww_ts"],)"
              R"("recs":[["c",42,"dev-A",null,0,995]]})"},
      {"empty payload text: the whole current row, reserved columns not read",
       {"INSERT INTO note VALUES ('a', 'Hello', x'0A0B', 1.5, 777, 9, 4)",
        "UPDATE vemosync_pending SET payload = ''"},
       head + kAllKeys + R"(,"recs":[["a","Hello","Cgs=",1.5,777,"dev-A",null,0,995]]})"},
      {"row gone: pushed as deleted",
       {"INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
        "updated_at, created_at, gen, payload) VALUES ('p', 'note', 'gone', 'update', 'dev-B', "
        "1, 1, 0, NULL)"},
       head + kAllKeys + R"(,"recs":[["gone",null,null,null,995,"dev-A",995,0,995]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied before the queue because deleting rows from note queues deletes of its
    // own. In the opposite order those would remain and join the next case's batch.
    exec("DELETE FROM note");
    exec("DELETE FROM vemosync_pending");
    for (const auto& sql : c.setup) exec(sql);
    // Runs after the setup, since the setup statements stamp the queue with the current time. With
    // 1000 stored and an offset of 5, the expected lww is 1000 - 5 = 995.
    exec("UPDATE vemosync_pending SET updated_at = 1000");
    auto payload = next_payload();
    ASSERT_TRUE(payload.has_value()) << payload.error().to_string();
    EXPECT_EQ(*payload, c.payload);
  }
}

TEST_F(PendingQueue, BatchesShareOneColumnSetOldestFirst) {
  exec("INSERT INTO note (id, title) VALUES ('gone', 'x')");
  exec("DELETE FROM note WHERE id = 'gone'");
  exec("INSERT INTO note (id, title) VALUES ('a', 'x')");
  exec("INSERT INTO note (id, title) VALUES ('b', 'y')");
  // The times contradict the insertion order on purpose: gone was inserted first but gets 30, b
  // gets 10 and a gets 20. Reading b, a, gone thus proves the sort uses created_at.
  exec("UPDATE vemosync_pending SET created_at = 30 WHERE record_id = 'gone'");
  exec("UPDATE vemosync_pending SET created_at = 10 WHERE record_id = 'b'");
  exec("UPDATE vemosync_pending SET created_at = 20 WHERE record_id = 'a'");

  auto changes = read();
  // Four statements leave three changes, because the insert and the delete of gone end up as a
  // single queue entry whose operation is the delete.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].record_id, "b");
  EXPECT_EQ(changes[2].operation, PendingOperation::Delete);

  auto columns = store_.db().table_columns("note");
  ASSERT_TRUE(columns.has_value());
  auto batch = push_batch::next_push_batch(changes, *columns, "id");
  ASSERT_TRUE(batch.has_value());
  // The oldest change, an insert, sets the column set to the whole table. The other insert matches
  // it and joins; the delete needs the key alone, so it stays out.
  EXPECT_EQ(batch->columns, *columns);
  ASSERT_EQ(batch->changes.size(), 2u);
  EXPECT_EQ(batch->changes[0].record_id, "b");
  EXPECT_EQ(batch->changes[1].record_id, "a");

  // The delete waits for the next batch. A change whose payload does not decode is set
  // aside wherever it stands, the first place included, and the others still batch.
  changes.erase(changes.begin(), changes.begin() + 2);
  batch = push_batch::next_push_batch(changes, *columns, "id");
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(batch->set_aside.empty());
  // A copy of the remaining delete, turned into an update because a delete goes up by its key
  // alone, while an update must have its payload decoded to learn which columns it sends.
  PendingChange bad = changes[0];
  bad.operation = PendingOperation::Update;
  bad.record_id = "bad";
  bad.payload = "{not json";
  // Placed at both ends, so the broken change is met before a column set has been chosen as well
  // as after.
  changes.insert(changes.begin(), bad);
  changes.push_back(bad);
  batch = push_batch::next_push_batch(changes, *columns, "id");
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->columns, std::vector<std::string>{"id"});
  ASSERT_EQ(batch->changes.size(), 1u);
  EXPECT_EQ(batch->changes[0].record_id, "gone");
  ASSERT_EQ(batch->set_aside.size(), 2u);
  EXPECT_EQ(batch->set_aside[0].record_id, "bad");
  // The reason may describe the fault but must not repeat the payload, which holds user data.
  EXPECT_EQ(batch->set_aside[0].reason.find("not json"), std::string::npos);
  // With nothing left to send, the call still succeeds and returns an empty batch. A caller must
  // therefore check for empty changes before building a payload.
  batch = push_batch::next_push_batch({bad}, *columns, "id");
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->changes.empty());
}

// Both ways of taking pushed changes off the queue (by record id, and by the queue row's
// primary key as the push does) keep a change made after the push.
TEST_F(PendingQueue, DeletesOnlyRowsWhoseGenDidNotRise) {
  using Delete = std::function<Result<void>(const std::vector<PendingChange>&)>;
  // Both entries take the list as it was read before the push and reduce it to a key and a gen, so
  // the loop below can hold them to the same expectations.
  const std::vector<std::pair<const char*, Delete>> deleters = {
      {"by record id",
       [&](const std::vector<PendingChange>& pushed) {
         std::vector<std::pair<std::string, std::int64_t>> pairs;
         for (const auto& c : pushed) pairs.emplace_back(c.record_id, c.gen);
         return pending::delete_applied_pending_with_gen(store_.db(), "note", pairs);
       }},
      {"by primary key",
       [&](const std::vector<PendingChange>& pushed) {
         // The record ids stand for the answer to a push; they are first matched to the sent
         // changes to find the queue rows' own keys and gens.
         return pending::delete_acknowledged(
             store_.db(), "note", pending::acknowledged_changes({"a", "b"}, pushed));
       }},
  };
  for (const auto& [name, remove] : deleters) {
    SCOPED_TRACE(name);
    exec("DELETE FROM note");
    exec("DELETE FROM vemosync_pending");
    exec("INSERT INTO note (id, title) VALUES ('a', 'x')");
    exec("INSERT INTO note (id, title) VALUES ('b', 'x')");
    // Read before the update below, so the list holds the gen each row had when it was sent.
    // Comparing that number with the stored one is what tells an untouched row from one edited in
    // the meantime.
    auto pushed = read();
    ASSERT_EQ(pushed.size(), 2u);
    exec("UPDATE note SET title = 'newer' WHERE id = 'b'");  // raises b's gen

    ASSERT_TRUE(remove(pushed).has_value());
    auto left = read();
    // The row for a is gone as its gen still matched. The row for b stays although it was
    // acknowledged, since its newer title has not been sent yet.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record_id, "b");
    EXPECT_GT(left[0].gen, pushed[1].gen);
    // An answer that acknowledges nothing is a normal outcome and not an error.
    EXPECT_TRUE(remove({}).has_value());
  }
}

// The hub names records; every queued row of a named record that was sent is taken, once,
// and names of records that were not sent take nothing.
TEST(AcknowledgedChanges, EveryRowOfANamedRecordThatWasSent) {
  auto change = [](std::string id, std::string record_id, std::int64_t gen) {
    PendingChange c;
    c.id = std::move(id);
    c.record_id = std::move(record_id);
    c.gen = gen;
    return c;
  };
  const std::vector<PendingChange> sent = {
      change("pending_t:r1", "r1", 4), change("pending_t:r2", "r2", 7),
      change("pending_t_r1", "r1", 9)};  // the last filed by an earlier version
  using Acked = std::vector<pending::AckedChange>;
  // The result follows the order of the sent list and not that of the names: r2 is named first but
  // comes second. Naming r1 twice adds nothing, x matches no sent change, and both queue rows of
  // r1 are returned with their own gens, 4 and 9.
  EXPECT_EQ(pending::acknowledged_changes({"r2", "x", "r1", "r1"}, sent),
            (Acked{{"pending_t:r1", 4}, {"pending_t:r2", 7}, {"pending_t_r1", 9}}));
  EXPECT_TRUE(pending::acknowledged_changes({"r1"}, {}).empty());
  EXPECT_TRUE(pending::acknowledged_changes({}, sent).empty());
}

TEST_F(PendingQueue, ClockOffsetOverflowAndBadTextNeverThrow) {
  exec("INSERT INTO note (id, title) VALUES ('a', 'x')");
  // Stores the smallest 64-bit integer. Subtracting the offset of 1 leaves the range, which must
  // come back as a Protocol error instead of wrapping round to a large positive time.
  exec("UPDATE vemosync_pending SET updated_at = -9223372036854775807 - 1");
  auto overflow = next_payload(1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), SyncError::Kind::Protocol);

  // Text that is not UTF-8 in the row or in its payload: the store hands it on repaired
  // (U+FFFD), so the payload is still sendable and nothing throws.
  exec("DELETE FROM vemosync_pending");
  // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. The repair
  // replaces the first byte and keeps the second, which is why the check further down looks for
  // U+FFFD followed by "(".
  exec("UPDATE note SET title = CAST(x'C328' AS TEXT) WHERE id = 'a'");
  auto from_payload = next_payload();
  ASSERT_TRUE(from_payload.has_value()) << from_payload.error().to_string();
  EXPECT_TRUE(is_valid_utf8(*from_payload));
  // Without a stored payload the values are read from the current row, so the same bytes now reach
  // the text by the other route.
  exec("UPDATE vemosync_pending SET payload = NULL");
  auto from_row = next_payload();
  ASSERT_TRUE(from_row.has_value()) << from_row.error().to_string();
  EXPECT_NE(from_row->find("\"\xEF\xBF\xBD(\""), std::string::npos) << *from_row;

  // No device id recorded.
  exec("DELETE FROM vemosync_meta WHERE key = 'device_id'");
  // The change is still queued at this point, so the error comes from the missing device id and
  // not from an empty queue.
  auto no_device = next_payload();
  ASSERT_FALSE(no_device.has_value());
  EXPECT_EQ(no_device.error().to_string(), "Database error: Device ID not found");
}

TEST(LwwTime, CheckedSubtraction) {
  struct Case {
    std::int64_t updated_at, offset;
    std::optional<std::int64_t> lww;
  };
  // The last two cases show why the offset cannot simply be negated and added: INT64_MIN has no
  // positive counterpart. 0 - INT64_MIN is one past the maximum and fails, while -1 - INT64_MIN is
  // exactly INT64_MAX and must succeed.
  const Case cases[] = {{1000, 5, 995},
                        {1000, -5, 1005},
                        {INT64_MIN, 1, std::nullopt},
                        {INT64_MAX, -1, std::nullopt},
                        {0, INT64_MIN, std::nullopt},
                        {-1, INT64_MIN, INT64_MAX}};
  for (const auto& c : cases) {
    auto got = pending::lww_time(c.updated_at, c.offset);
    // The error is mapped to nullopt so that a failed subtraction and a wrong number are both
    // caught by one comparison.
    EXPECT_EQ(got.has_value() ? std::optional(*got) : std::nullopt, c.lww)
        << c.updated_at << " - " << c.offset;
  }
}

TEST(TrimPayload, HalvesWhileOverTheLimit) {
  auto recs_of = [](std::size_t n) {
    return std::vector<std::vector<json>>(n, std::vector<json>{"xxxxxxxxxx"});
  };
  // Measures the real text for n records, using the same table name, keys and schema as the trim
  // call below. If those differed, the limits would no longer mark the exact point where n records
  // fit.
  auto size_of = [&](std::size_t n) {
    auto recs = recs_of(n);
    std::vector<std::string> keys{"id"};
    return push_payload_text({"t", keys, recs, 1})->size();
  };
  struct Case {
    std::size_t recs;
    std::uint64_t limit;
    std::size_t kept;
  };
  // A text of exactly the limit's size counts as fitting. Halving rounds down, so 5 gives 2 and
  // then 1, and the result can be smaller than the largest number that would fit.
  const Case cases[] = {
      {5, size_of(5), 5},   // fits: kept whole
      {5, size_of(2), 2},   // 5 -> 2
      {5, size_of(1), 1},   // 5 -> 2 -> 1
      {3, 0, 1},            // 3 -> 1 without measuring again
      {1, 0, 1},            // a single record goes whatever its size
      {50, size_of(6), 6},  // 50 -> 25 -> 12 -> 6
  };
  for (const auto& c : cases) {
    auto got = pending::trim_payload_size("t", 1, {"id"}, recs_of(c.recs), c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->recs.size(), c.kept) << c.recs << " recs, limit " << c.limit;
  }
  // The limit of 1 forces the trim to deal with a record that is not valid UTF-8. It has to answer
  // with a Serialization error, where nlohmann's dump would throw by default.
  auto bad = pending::trim_payload_size("t", 1, {"id"}, {{"\xFF"}, {"a"}}, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SyncError::Kind::Serialization);
}

TEST(PendingChangeRow, DecodesOrNamesTheFault) {
  auto row = [](std::vector<SqlValue> extra) {
    // Eight values in the order from_row expects, ending with the gen, here 7. The payload is an
    // optional ninth, which the cases append through extra.
    Row r{"id1", "note", "a", "update", "dev", std::int64_t{5}, std::int64_t{6}, std::int64_t{7}};
    for (auto& v : extra) r.push_back(std::move(v));
    return r;
  };
  struct Case {
    const char* name;
    Row row;
    const char* error;  // nullptr: decodes
    std::optional<std::string> payload = std::nullopt;
  };
  Row short_row = row({});
  short_row.pop_back();
  Row int_id = row({});
  int_id[0] = std::int64_t{1};
  Row upper_op = row({});
  upper_op[3] = "INSERT";
  Row text_gen = row({});
  text_gen[7] = "7";
  Row null_device = row({});
  null_device[4] = SqlValue();
  // The first eight values are required and type-checked, and the error names the column at fault.
  // The ninth is lenient: absent, null, empty or non-text all decode as no payload, so later steps
  // have a single "no payload" state to handle.
  const Case cases[] = {
      {"seven values", short_row, "Database error: Insufficient columns for PendingChange"},
      {"integer id", int_id, "Database error: Expected text for id"},
      {"null device", null_device, "Database error: Expected text for device_id"},
      {"upper-case operation", upper_op, "Database error: Invalid operation: INSERT"},
      {"text gen", text_gen, "Database error: Expected integer for gen"},
      {"no ninth value", row({}), nullptr},
      {"null payload", row({SqlValue()}), nullptr},
      {"empty payload", row({""}), nullptr},
      {"integer payload", row({std::int64_t{3}}), nullptr},
      {"text payload", row({"{}"}), nullptr, "{}"},
  };
  for (const auto& c : cases) {
    auto got = PendingChange::from_row(c.row);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->payload, c.payload) << c.name;
      EXPECT_EQ(got->gen, 7);
      EXPECT_EQ(got->operation, PendingOperation::Update);
    }
  }
}

TEST(PayloadSnapshot, DecodesEachEnvelopeKind) {
  // Covers the tags i, r, t, b and null, an unknown tag, and entries with no usable tag at all.
  auto got = pending::decode_payload_snapshot(
      R"({"i":{"t":"i","v":5},"r":{"t":"r","v":1.5},"s":{"t":"t","v":"x"},"nov":{"t":"t"},)"
      R"("odd":{"t":"b","v":"0g"},"one":{"t":"b","v":"0A"},"up":{"t":"b","v":"0aFf"},)"
      R"("bnov":{"t":"b"},"bnum":{"t":"b","v":3},"bempty":{"t":"b","v":""},)"
      R"("n":{"t":"null"},"other":{"t":"zz","v":1},"notag":{"v":1},"numtag":{"t":1},)"
      R"("scalar":7})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // notag, numtag and scalar are missing because an entry without a text tag is dropped, whereas
  // the unknown tag zz keeps its column with a null. For blobs, 0aFf decodes to the bytes 0A FF
  // and gives "Cv8=", malformed hex gives null, and a missing or numeric v gives an empty string.
  const pending::PayloadSnapshot expected = {
      {"i", 5},         {"r", 1.5},      {"s", "x"},     {"nov", nullptr},
      {"odd", nullptr}, {"one", "Cg=="}, {"up", "Cv8="}, {"bnov", ""},
      {"bnum", ""},     {"bempty", ""},  {"n", nullptr}, {"other", nullptr}};
  EXPECT_EQ(*got, expected);

  for (const char* bad : {"{not json", "[1,2]", ""}) {
    auto e = pending::decode_payload_snapshot(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the parser's own wording open.
    EXPECT_EQ(e.error().text().rfind("invalid pending payload snapshot: ", 0), 0u) << bad;
  }
}

// The push sends only payloads in the form the triggers write; an insert that lacks a
// column goes up from its row, anything else not pushable is refused.
TEST(PayloadSnapshot, PushableOnlyInTheStoredForm) {
  enum class Want { Values, WholeRow, Refused };
  struct Case {
    const char* payload;
    PendingOperation operation;
    Want want;
  };
  const std::vector<std::string> columns = {"id", "name", "n", "data"};
  // Stricter than the snapshot decoder above: an unknown tag, a missing tag or a column the table
  // lacks refuses the payload instead of yielding null or being dropped. The third case is well
  // formed but has no name and no data; as an insert it falls back to the row, while an update may
  // leave columns out, as the second case does.
  const std::vector<Case> cases = {
      {R"({"id":{"t":"t","v":"a"},"name":{"t":"null"},"n":{"t":"i","v":1},"data":{"t":"b","v":"0A"}})",
       PendingOperation::Insert, Want::Values},
      {R"({"id":{"t":"t","v":"a"},"n":{"t":"r","v":2}})", PendingOperation::Update, Want::Values},
      {R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":1}})", PendingOperation::Insert, Want::WholeRow},
      {"{}", PendingOperation::Insert, Want::WholeRow},
      {"{}", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"gone":{"t":"i","v":1}})", PendingOperation::Update,
       Want::Refused},
      {R"({"id":"a","n":1})", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"n":{"t":"q","v":1}})", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"n":{"v":1}})", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":"1"}})", PendingOperation::Update,
       Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"n":{"t":"i"}})", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"data":{"t":"b","v":"0G"}})", PendingOperation::Update,
       Want::Refused},
      {"[1,2,3]", PendingOperation::Update, Want::Refused},
      {R"({"id":{"t":"t","v":"a"},"n":)", PendingOperation::Update, Want::Refused},
      {"{\"\xFF\":{\"t\":\"t\",\"v\":\"x\"}}", PendingOperation::Update, Want::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = pending::decode_pushable_payload(c.payload, c.operation, columns, "id");
    if (c.want == Want::Refused) {
      ASSERT_FALSE(got.has_value());
      // The key value "a" occurs in many of these payloads, so finding it quoted in the message
      // would mean row data had leaked into an error text.
      EXPECT_EQ(got.error().text().find("\"a\""), std::string::npos) << "no value is quoted";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Exactly one of the two is set on success: either the row has to be read, or the snapshot
    // supplies the values.
    EXPECT_EQ(got->whole_row, c.want == Want::WholeRow);
    EXPECT_EQ(got->snapshot.has_value(), c.want == Want::Values);
  }
}

// A blob envelope's value by the rules: hex to standard Base64, malformed hex null, a
// missing or non-text value "".
json blob_oracle(const json& v) {
  if (!v.is_string()) return "";
  const std::string hex = v;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> bytes;
  if (hex.size() % 2 != 0) return nullptr;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The digits are checked before stoi because stoi alone is too lenient: it skips leading
    // spaces and accepts a sign. The cast is needed since isxdigit is undefined for negative char
    // values.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return nullptr;
    }
    bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const int n = static_cast<int>(std::min<std::size_t>(3, bytes.size() - i));
    // Up to three bytes are packed into 24 bits and read back six at a time. The single byte 0A
    // gives 2 and 32, that is "C" and "g", and the two positions with k above n = 1 become "=".
    int chunk = bytes[i] << 16 | (n > 1 ? bytes[i + 1] << 8 : 0) | (n > 2 ? bytes[i + 2] : 0);
    for (int k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(chunk >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The decoder reads straight from the text; the same rules applied to nlohmann's DOM of
// it are the oracle, over payloads the triggers write and over damaged ones.
TEST(PayloadSnapshot, AgreesWithTheRulesOverADom) {
  const auto oracle = [](std::string_view text) -> std::optional<pending::PayloadSnapshot> {
    // With exceptions off, a syntax error yields a discarded value, which the oracle reports as
    // nullopt, as it does for a document that is not an object.
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    pending::PayloadSnapshot out;
    for (auto& [column, envelope] : doc.items()) {
      // contains has to come before the lookup, because operator[] on a non-const json inserts a
      // null for a missing key.
      if (!envelope.is_object() || !envelope.contains("t") || !envelope["t"].is_string()) continue;
      const std::string kind = envelope["t"];
      // A missing v reads as null. For i, r and t that null is the result, while the blob rule
      // turns it into an empty string.
      const json v = envelope.value("v", json());
      if (kind == "i" || kind == "r" || kind == "t") {
        out.emplace(column, v);
      } else if (kind == "b") {
        out.emplace(column, blob_oracle(v));
      } else {
        out.emplace(column, nullptr);
      }
    }
    return out;
  };
  // Repeated keys are the subtle cases, as nlohmann's DOM keeps the last one. A second "c" without
  // a tag therefore removes the column altogether, even though the first was usable, and a decoder
  // reading straight through has to undo what it stored.
  const char* cases[] = {
      R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":-9223372036854775808},"r":{"t":"r","v":2.5e-3}})",
      R"({"big":{"t":"i","v":18446744073709551615},"huge":{"t":"i","v":123456789012345678901234}})",
      R"({"s":{"t":"t","v":"tab\tquote\" \u00e9 \ud83d\ude00 /"},"e":{"t":"t","v":""}})",
      R"({"nested":{"t":"t","v":{"z":[1,{"a":null}],"a":true}},"arr":{"t":"i","v":[]}})",
      R"({"c":{"t":"t","v":"first"},"c":{"t":"i","v":2}})",
      R"({"c":{"t":"t","v":"first"},"c":{"v":2}})",
      R"({"c":{"t":"t","t":7,"v":1},"d":{"t":7,"t":"i","v":1},"e":{"v":1,"v":2,"t":"r"}})",
      R"( { "sp" : { "t" : "t" , "v" : "x" } } )",
      R"({"k":{"t":"b","v":"0A0b"},"o":{"t":"b","v":"abc"},"x":{"t":"b","v":null}})",
      R"({"skip":{"t":"t","v":1,"extra":{"deep":[1,2,3]}},"u":{"t":"b"}})",
      R"({})",
      R"({"a":{"t":"t","v":1}} trailing)",
      R"({"a":{"t":"r","v":1e400},"b":{"t":"r","v":-1e400},"c":{"t":"r","v":1e-400}})",
      R"({"inf":{"t":"r","v":Inf}})",
      R"({"a":{"t":"t","v":"\ud800"}})",
      "{\"a\":{\"t\":\"t\",\"v\":\"\xC3\x28\"}}",
      R"({"a":{"t":"t","v":01}})",
      R"({"a":{"t":"t","v":1},})",
      R"({"a":)",
  };
  for (const char* text : cases) {
    const auto expected = oracle(text);
    const auto got = pending::decode_payload_snapshot(text);
    // Agreement on success is asserted first, because the comparison below dereferences both
    // results.
    ASSERT_EQ(got.has_value(), expected.has_value())
        << text << (got ? "" : ": " + got.error().to_string());
    if (got) {
      EXPECT_EQ(*got, *expected) << text;
    } else {
      EXPECT_EQ(got.error().text().rfind("invalid pending payload snapshot: ", 0), 0u) << text;
    }
  }
  // Nesting past what any stored payload has is refused, and never exhausts the stack.
  const std::string deep =
      R"({"a":{"t":"t","v":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  // The brackets are balanced and the text is otherwise well formed, so depth is the sole ground
  // for refusal.
  EXPECT_FALSE(pending::decode_payload_snapshot(deep).has_value());
}

// The trim trusts the bound to skip writing a batch that fits, so it must never fall short
// of the text, whatever the values need escaped or however numbers are written.
TEST(TrimPayload, TextBoundNeverFallsShort) {
  const std::vector<std::vector<json>> value_sets = {
      {"plain", "", "quote\" back\\ slash/", std::string("\x01\x1f\n\t\b\f\r\x7f", 8)},
      {"\xC3\xA9\xF0\x9F\x98\x80", json(nullptr), true, false},
      {INT64_MIN, INT64_MAX, std::numeric_limits<std::uint64_t>::max(), 0},
      {-1.2345678901234567e-308, 1.7976931348623157e308, 0.1, -0.0, 5e-324},
      {json::array({1, "a\n", json::array()}),
       json::object({{"k\"", {{"z", 1.5}}}, {"", nullptr}})},
  };
  const std::vector<std::string> keys = {"id", "ti\"tle", "device_id"};
  for (const auto& values : value_sets) {
    const std::vector<std::vector<json>> recs(3, values);
    // The bound is not given the schema number, so it must leave room for one. This value takes
    // eleven characters with its sign.
    const auto text = push_payload_text({"t\tbl", keys, recs, -2147483648LL});
    ASSERT_TRUE(text.has_value());
    const auto bound = pending::payload_text_bound("t\tbl", keys, recs);
    ASSERT_TRUE(bound.has_value());
    EXPECT_GE(*bound, text->size()) << *text;
  }
  const std::vector<std::vector<json>> bad = {{"\xFF"}};
  // Text that cannot be serialized has no length to bound, so the call fails instead of returning
  // a number.
  EXPECT_FALSE(pending::payload_text_bound("t", keys, bad).has_value());
}

}  // namespace
}  // namespace vemo_sync_core
