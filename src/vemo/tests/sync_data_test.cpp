// The data watch over a real bookkeeping table: which changes become one "sync-data"
// event, in what order, and when the search indexer is woken.
#include "src/vemo/sync_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"

namespace vemo {
namespace {

using tarnwick_test_support::TempSyncDb;

struct Recorder {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int indexer_calls = 0;

  DataWatch watch() {
    return DataWatch(
        [this](std::string_view event, nlohmann::json payload) {
          events.emplace_back(std::string(event), std::move(payload));
        },
        [this] { ++indexer_calls; });
  }
};

void set_version(TempSyncDb& store, const std::string& table, const char* version) {
  ASSERT_TRUE(store.db().execute(
      "INSERT INTO vemosync_local_state (table_name, last_synced_version) VALUES ('" + table +
      "', " + version +
      ") ON CONFLICT (table_name) DO UPDATE SET last_synced_version = " + version));
}

TEST(DataWatch, ReportsMovedVersionsOncePerLookInByteOrder) {
  TempSyncDb store;
  Recorder recorder;
  DataWatch watch = recorder.watch();

  // No bookkeeping yet: the look fails quietly and takes no baseline.
  watch.check(store.db());
  ASSERT_TRUE(store.db().execute(vemo_sync_core::sql::schema::create_local_state_table()));
  for (const auto& [table, version] :
       {std::pair{"message", "10"}, {"thread", "4"}, {"tag", "1"}, {"profile", "2"}}) {
    set_version(store, table, version);
  }

  const struct {
    const char* what;
    std::vector<std::pair<std::string, const char*>> changes;
    std::optional<std::vector<std::string>> reported;  // none: no event
    int indexer_calls;                                 // after this step, in total
  } steps[] = {
      {"the first successful look only records", {}, std::nullopt, 0},
      {"nothing changed", {}, std::nullopt, 0},
      {"messages and threads moved",
       {{"thread", "5"}, {"message", "12"}},
       std::vector<std::string>{"message", "thread"},
       1},
      {"only tags moved", {{"tag", "2"}}, std::vector<std::string>{"tag"}, 1},
      {"a version that goes down is a change",
       {{"profile", "1"}},
       std::vector<std::string>{"profile"},
       1},
      {"a table new since the last look, byte order",
       {{"Zeta", "1"}, {"message_participant", "3"}, {"message", "13"}},
       std::vector<std::string>{"Zeta", "message", "message_participant"},
       2},
      {"a NULL version is ignored", {{"contact", "NULL"}}, std::nullopt, 2},
      {"and reported once it is a number",
       {{"contact", "0"}},
       std::vector<std::string>{"contact"},
       2},
  };
  std::size_t expected_events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& [table, version] : step.changes) set_version(store, table, version);
    watch.check(store.db());
    if (step.reported) {
      ASSERT_EQ(recorder.events.size(), ++expected_events);
      EXPECT_EQ(recorder.events.back().first, "sync-data");
      EXPECT_EQ(recorder.events.back().second, (nlohmann::json{{"tables", *step.reported}}));
    } else {
      EXPECT_EQ(recorder.events.size(), expected_events);
    }
    EXPECT_EQ(recorder.indexer_calls, step.indexer_calls);
  }

  // A table that leaves the bookkeeping is not reported, and a failing read keeps the
  // baseline: the change made while the table was away is reported once it is back.
  ASSERT_TRUE(store.db().execute("DELETE FROM vemosync_local_state WHERE table_name = 'tag'"));
  watch.check(store.db());
  EXPECT_EQ(recorder.events.size(), expected_events);
  ASSERT_TRUE(store.db().execute("ALTER TABLE vemosync_local_state RENAME TO parked"));
  watch.check(store.db());
  ASSERT_TRUE(
      store.db().execute("UPDATE parked SET last_synced_version = 99 "
                         "WHERE table_name = 'thread'"));
  ASSERT_TRUE(store.db().execute("ALTER TABLE parked RENAME TO vemosync_local_state"));
  watch.check(store.db());
  ASSERT_EQ(recorder.events.size(), expected_events + 1);
  EXPECT_EQ(recorder.events.back().second, (nlohmann::json{{"tables", {"thread"}}}));
  EXPECT_EQ(recorder.indexer_calls, 3);
}

TEST(DataWatch, AFreshWatchTakesItsOwnBaseline) {
  TempSyncDb store;
  ASSERT_TRUE(store.db().execute(vemo_sync_core::sql::schema::create_local_state_table()));
  set_version(store, "thread", "4");
  Recorder recorder;
  DataWatch first = recorder.watch();
  first.check(store.db());
  set_version(store, "thread", "5");
  // The connection was replaced: the new watch does not report what happened before it.
  DataWatch second = recorder.watch();
  second.check(store.db());
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(recorder.indexer_calls, 0);
}

}  // namespace
}  // namespace vemo
