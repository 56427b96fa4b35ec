// Hostile frames from a hub: pages, push results and version lists whose stated counts
// are far larger than what the frame holds, or whose items are tiny. Reading one may cost
// memory in proportion to the frame, never to the counts; the bytes allocated while
// reading are counted by replacing the global allocation functions of this test program.
//
// The replaced operator delete frees with free(), which g++ takes for a mismatch once it
// inlines it next to a new-expression.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vemo-sync-core/src/wire/protocol.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocated.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vemo_sync_core {
namespace {

std::string repeated(std::string_view piece, std::size_t n, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

std::string keys(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\"";
  }
  return out;
}

std::string page(std::size_t key_count, std::string_view row, std::size_t rows) {
  return R"({"type":"changes","rid":"r","payload":{"table":"t","snapshot":false,"keys":[)" +
         keys(key_count) + R"(],"recs":[)" + repeated(row, rows) +
         R"(],"version":1,"complete":true}})";
}

// Every byte allocated while reading the frame and keeping its message (an upper bound of
// the peak), as a multiple of the frame's size.
double allocated_multiple(const std::string& frame,
                          Result<HubMessage> (*read)(std::string_view) = parse_hub_message) {
  g_allocated.store(0);
  g_counting.store(true);
  auto parsed = read(frame);
  g_counting.store(false);
  (void)parsed;
  return static_cast<double>(g_allocated.load()) / static_cast<double>(frame.size());
}

// A page of mail-like rows: ids, times, a sealed body, flags, a nested object.
std::string mail_rows(std::size_t rows) {
  const std::string body(1500, 'B');
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) out += ',';
    out += R"(["00000000-0000-4000-8000-)" + std::to_string(100000000000 + i) +
           R"(","2024-05-01T10:20:30Z",")" + body + R"(",)" + std::to_string(i % 16) +
           R"(,null,0.25,{"to":["a@b"],"n":1},"caf\u00e9"])";
  }
  return out;
}

TEST(HostileFrames, MemoryStaysWithinThreeTimesTheFrame) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  const Case cases[] = {
      // Before the reader sized rows from the key count, this shape cost ~4,800x.
      {"1000 keys, 20000 empty rows", page(1000, "[]", 20000)},
      {"1000 keys, rows of one value", page(1000, "[0]", 20000)},
      {"20000 keys, no rows", page(20000, "[]", 0)},
      {"one-character keys",
       R"({"type":"changes","rid":"r","payload":{"table":"t","snapshot":false,"keys":[)" +
           repeated(R"("a")", 20000) + R"(],"recs":[],"version":1,"complete":true}})"},
      {"one wide row then empty rows",
       page(1000, "[" + repeated("0", 1000) + "]," + repeated("[]", 20000), 1)},
      {"tiny values", page(12, "[" + repeated("0", 12) + "]", 20000)},
      {"tiny strings and literals", page(6, R"(["",true,null,"a",false,-1])", 20000)},
      {"escaped strings", page(2, R"(["\u00e9\n\ud83d\ude00","\"\\"])", 20000)},
      {"nested values", page(2, R"([{"a":[1,{"b":null}]},[[],{}]])", 20000)},
      {"deep values", page(1, "[" + deep + "]", 2000)},
      {"one mail-like row", page(8, mail_rows(1), 1)},
      {"huge numbers in skipped members", R"({"type":"notify","payload":{"x":[)" +
                                              repeated("1e400," + std::string(400, '9'), 200) +
                                              R"(],"table":"t","version":1}})"},
      {"payload before type", R"({"payload":{"table":"t","snapshot":false,"keys":["a"],"recs":[)" +
                                  repeated("[1]", 20000) +
                                  R"(],"version":1,"complete":true},"rid":"r","type":"changes"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse_hub_message(c.frame).has_value()) << c.name;
    EXPECT_LE(allocated_multiple(c.frame), 3.0) << c.name;
  }
  // Frames refused part-way cost no more.
  const std::string head =
      R"({"type":"changes","rid":"r","payload":{"table":"t","snapshot":false,"keys":[)";
  const std::string refused[] = {
      head + repeated("1", 20000) + "]}}",
      head + "\"a\"" + std::string(20000, ',') + "]}}",
      head + R"("a"],"recs":[)" + repeated("[0]", 20000) + ",x]}}",
  };
  for (const std::string& frame : refused) {
    EXPECT_FALSE(parse_hub_message(frame).has_value()) << frame.substr(0, 120);
    EXPECT_LE(allocated_multiple(frame), 3.0) << frame.substr(0, 120);
  }
  // Pages refused part-way whose envelope reads are read a second time, for their request
  // and record: that costs no more.
  const std::string huge(400, '9');
  const std::string refused_pages[] = {
      page(1000, repeated("[0]", 20000) + ",[" + huge + "]", 1),
      page(2, repeated(R"(["id",0])", 20000) + R"(,["id",)" + huge + "]", 1),
      page(20000,
           repeated(R"(["a",0])", 20000) + ",[" + repeated(R"("a")", 20000) + "," + huge + "]", 1),
  };
  for (const std::string& frame : refused_pages) {
    auto read = read_hub_frame(frame);
    ASSERT_TRUE(read.has_value() && read->is<HubMessage::RefusedPage>()) << frame.substr(0, 120);
    EXPECT_LE(allocated_multiple(frame, read_hub_frame), 3.0) << frame.substr(0, 120);
  }
  // Mail-like rows in bulk.
  const std::string mail = page(8, mail_rows(2000), 1);
  EXPECT_LE(allocated_multiple(mail), 3.0) << "2000 mail-like rows";
}

std::string push_result(std::string_view applied, std::string_view not_processed) {
  return R"({"type":"push_result","rid":"r","payload":{"ok":true,"applied":[)" +
         std::string(applied) + R"(],"not_processed":[)" + std::string(not_processed) +
         R"(],"hub_data_version":1}})";
}

// A push result refusing one record, with the two sides' data arrays as given.
std::string conflict_result(std::string_view yours, std::string_view winning) {
  return R"({"type":"push_result","rid":"r","payload":{"ok":false,"applied":[],)"
         R"("not_processed":[],"hub_data_version":1,"conflict":{"record_id":"a",)"
         R"("your_version":{"data":[)" +
         std::string(yours) + R"(],"device_id":"d","version":1},"winning_version":{"data":[)" +
         std::string(winning) + R"(],"device_id":"h","version":2}}}})";
}

std::string uuids(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"("00000000-0000-4000-8000-)" + std::to_string(100000000000 + i) + "\"";
  }
  return out;
}

std::string versions(std::string_view tables) {
  return R"({"type":"versions","rid":"r","payload":{"tables":{)" + std::string(tables) + "}}}";
}

std::string numbered_tables(std::size_t n, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"t" + std::to_string(i) + "\":" + std::string(value);
  }
  return out;
}

// Push results name every record of a batch, and a versions reply every table the hub
// holds: long lists of short texts, where a string or a map node per item would cost many
// times the frame.
TEST(HostileFrames, PushResultsAndVersionListsStayWithinThreeTimesTheFrame) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"one-character applied ids", push_result(repeated(R"("a")", 20000), "")},
      {"empty applied ids", push_result(repeated(R"("")", 20000), "")},
      {"UUID applied ids", push_result(uuids(20000), "")},
      {"one-character ids not processed", push_result("", repeated(R"("b")", 20000))},
      {"tables as objects", versions(numbered_tables(20000, R"({"data":1,"schema":1})"))},
      {"tables as short arrays", versions(numbered_tables(20000, "[1,1,null]"))},
      {"one-character table names", versions(repeated(R"("a":[1,1,null])", 20000))},
      {"tables with parents", versions(numbered_tables(20000, R"([1,1,["a","b"]])"))},
      {"tables with empty parent lists", versions(numbered_tables(20000, "[1,1,[]]"))},
      // A conflict's data is one row of any values; held as DOM values, empty objects cost
      // 26 times the frame and zeros 12.6 times.
      {"conflict data of empty objects", conflict_result(repeated("{}", 300000), "0")},
      {"conflict data of zeros", conflict_result("0", repeated("0", 300000))},
      {"conflict data of nested values",
       conflict_result(repeated(R"([{"a":[1,{"b":null}]},[[],{}]])", 20000), "[]")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse_hub_message(c.frame).has_value()) << c.name;
    EXPECT_LE(allocated_multiple(c.frame), 3.0) << c.name;
  }
  // Refused part-way, after many items.
  const std::string refused[] = {
      push_result(repeated(R"("a")", 20000) + ",1", ""),
      conflict_result(repeated("{}", 300000) + ",x", "0"),
      versions(numbered_tables(20000, "[1,1,null]") + R"(,"x":[1])"),
      versions(numbered_tables(20000, R"([1,1,["a"]])") + R"(,"x":[1,1,[2]])"),
  };
  for (const std::string& frame : refused) {
    EXPECT_FALSE(parse_hub_message(frame).has_value()) << frame.substr(0, 120);
    EXPECT_LE(allocated_multiple(frame), 3.0) << frame.substr(0, 120);
  }
}

}  // namespace
}  // namespace vemo_sync_core
