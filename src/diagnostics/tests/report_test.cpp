// The diagnostics report: the exact template over a table of headers, the version rule,
// the backlog over a real store, and the command end to end on a freshly set-up shell.
#include "src/diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "context/build_info.hpp"
#include "src/diagnostics/diag_logger.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"

namespace diagnostics {
namespace {

using nlohmann::json;
using report::Header;

Header header() {
  return Header{"2.42.1", "abc1234", "linux", "x86_64", "idle", std::nullopt, 0,
                std::vector<std::string>{}};
}

std::string text(std::string_view last, std::string_view pending, std::string_view blocked,
                 std::string_view log) {
  return std::string("Tarnwick diagnostics\napp: 2.42.1\ncommit: abc1234\nplatform: linux x86_64\n"
                     "sync: idle\nlast sync: ") +
         std::string(last) + "\npending writes: " + std::string(pending) +
         "\nblocked tables: " + std::string(blocked) + "\n\n" + std::string(log);
}

TEST(ReportTest, BuildFillsTheTemplate) {
  struct Case {
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> pending;
    std::optional<std::vector<std::string>> blocked;
    std::string log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, std::vector<std::string>{}, "", text("never", "0", "none", "")},
      {1700000000, 5, std::vector<std::string>{"message", "thread"}, "{\"a\":1}\n",
       text("2023-11-14T22:13:20Z", "5", "message, thread", "{\"a\":1}\n")},
      {0, std::nullopt, std::nullopt, "x", text("1970-01-01T00:00:00Z", "unknown", "unknown", "x")},
      {253402300799, 1, std::vector<std::string>{"a"}, "", text("9999-12-31T23:59:59Z", "1", "a", "")},
      {253402300800, 1, std::vector<std::string>{"a"}, "", text("unknown", "1", "a", "")},
      {std::numeric_limits<std::int64_t>::min(), 1, std::vector<std::string>{}, "",
       text("unknown", "1", "none", "")},
  };
  for (const auto& c : cases) {
    Header h = header();
    h.last_synced_at = c.last;
    h.pending_writes = c.pending;
    h.blocked_tables = c.blocked;
    EXPECT_EQ(report::build(h, c.log), c.want);
  }
}

TEST(ReportTest, VersionMustBePlainDotted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"2.42.1"})", "2.42.1"},
      {R"({"version":"2.42.1-rc.1"})", "2.42.1-rc.1"},
      {R"({"version":"2-42-1"})", "2-42-1"},
      {R"({"version":"2.42"})", "unknown"},
      {R"({"version":"v2.42.1"})", "unknown"},
      {R"({"version":"2.42.1+build"})", "unknown"},
      {R"({"version":"2.42.1 "})", "unknown"},
      {R"({"version":")" + std::string("1.1.") + std::string(29, '1') + R"("})", "unknown"},
      {R"({"version":")" + std::string("1.1.") + std::string(28, '1') + R"("})",
       "1.1." + std::string(28, '1')},
      {R"({"version":2})", "unknown"},
      {R"({"name":"x"})", "unknown"},
      {"not json", "unknown"},
      {R"(["2.42.1"])", "unknown"},
  };
  for (const auto& [manifest, want] : cases) EXPECT_EQ(app_version_of(manifest), want) << manifest;
  EXPECT_EQ(app_version(), "2.42.1");
}

TEST(ReportTest, BacklogShapes) {
  const json blocked_ok = json::array({"message", "thread"});
  EXPECT_EQ(backlog_of(json{{"pending", json::object()}, {"blocked", json::array()}}),
            (Backlog{0, {}}));
  EXPECT_EQ(backlog_of(json{{"pending", {{"message", 3}, {"thread", 2}, {"odd", "7"}, {"f", 1.5}}},
                            {"blocked", json::array({"message", 5, "thread",
                                                     std::string(32, 'a'), "bad-name"})}}),
            (Backlog{5, {"message", "thread"}}));
  EXPECT_EQ(backlog_of(json{{"pending", {{"x", 2}}}, {"blocked", json::array({"bad name"})}}),
            (Backlog{2, {}}));
  EXPECT_EQ(backlog_of(json{{"pending", json::array()}, {"blocked", blocked_ok}}), std::nullopt);
  EXPECT_EQ(backlog_of(json{{"pending", json::object()}, {"blocked", "message"}}), std::nullopt);
  EXPECT_EQ(backlog_of(json{{"blocked", blocked_ok}}), std::nullopt);
  EXPECT_EQ(backlog_of(json{{"pending", {{"a", std::numeric_limits<std::int64_t>::max()}, {"b", 1}}},
                            {"blocked", blocked_ok}}),
            std::nullopt);
}

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.on_main_thread([this] { setup_ = app_lib::run_setup(host_.app()); });
    ASSERT_TRUE(setup_) << setup_.error();
    state_ = host_.app().state<vemo::AppState>();
    ASSERT_TRUE(state_);
  }

  app_lib::TestHost host_;
  std::expected<void, std::string> setup_;
  std::shared_ptr<vemo::AppState> state_;
};

TEST_F(ReportStoreTest, BacklogOverTheStore) {
  // Sync never connected: no bookkeeping tables at all.
  EXPECT_EQ(sync_backlog(*state_->db), (Backlog{0, {}}));

  ASSERT_TRUE(state_->db->execute(vemo_sync_core::sql::schema::create_pending_table()));
  ASSERT_TRUE(state_->db->execute(vemo_sync_core::sql::schema::create_conflicts_table()));
  ASSERT_TRUE(state_->db->execute_batch(
      "INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, updated_at, "
      "created_at) VALUES ('1','thread','t1','UPDATE','d',1,1), ('2','thread','t2','UPDATE','d',1,1),"
      "('3','message','m1','INSERT','d',1,1), ('4','message','m2','INSERT','d',1,1),"
      "('5','message','m3','INSERT','d',1,1);"
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, created_at) VALUES "
      "('c1','thread','t1',0,1), ('c2','message','m1',0,1), ('c3','message','m2',0,1),"
      "('c4','contact','x',1,1);"));
  EXPECT_EQ(sync_backlog(*state_->db), (Backlog{5, {"message", "thread"}}));
}

TEST_F(ReportStoreTest, FailingBacklogQueryReadsUnknown) {
  // A queue table the counting query cannot read: the report still comes, with both lines
  // unknown rather than a failure or a made-up zero.
  ASSERT_TRUE(state_->db->execute("CREATE TABLE vemosync_pending (x)"));
  EXPECT_EQ(sync_backlog(*state_->db), std::nullopt);
  app_lib::Reply reply = host_.invoke("diagnostics_report", json::object()).get();
  ASSERT_EQ(reply.kind, app_lib::Reply::Kind::Json) << reply.error;
  EXPECT_NE(reply.value.get<std::string>().find(
                "\nsync: stopped\nlast sync: never\npending writes: unknown\n"
                "blocked tables: unknown\n\n"),
            std::string::npos)
      << reply.value;
}

TEST_F(ReportStoreTest, CommandOnAFreshStore) {
  app_lib::Router router({report_row({"linux", "testarch"})});
  app_lib::TestHost host(&router);
  host.app().manage(state_);
  app_lib::Reply reply = host.invoke("diagnostics_report", json::object()).get();
  ASSERT_EQ(reply.kind, app_lib::Reply::Kind::Json) << reply.error;
  ASSERT_TRUE(reply.value.is_string());

  DiagLogger* logger = installed_logger();
  ASSERT_NE(logger, nullptr);
  const std::string log = logger->log().read_all();
  EXPECT_NE(log.find("\"app.started\""), std::string::npos) << log;
  EXPECT_EQ(reply.value.get<std::string>(),
            "Tarnwick diagnostics\napp: 2.42.1\ncommit: " + std::string(context::build_commit()) +
                "\nplatform: linux testarch\nsync: stopped\nlast sync: never\n"
                "pending writes: 0\nblocked tables: none\n\n" + log);
}

TEST_F(ReportStoreTest, ProgramTableNamesThisMachine) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  app_lib::Reply reply = host_.invoke("diagnostics_report", json::object()).get();
  ASSERT_EQ(reply.kind, app_lib::Reply::Kind::Json) << reply.error;
  const std::string report = reply.value.get<std::string>();
  EXPECT_TRUE(report.starts_with("Tarnwick diagnostics\napp: 2.42.1\n")) << report;
  EXPECT_NE(report.find("\nplatform: linux " + std::string(names.machine) + "\n"),
            std::string::npos)
      << report;
}

TEST(ReportTest, LoggerNeverInstalledEndsAfterTheBlockedLine) {
  if (installed_logger() != nullptr) GTEST_SKIP() << "the logger was installed by an earlier test";
  app_lib::TestHost host;
  host.on_main_thread([&] { ASSERT_TRUE(app_lib::init_app_state(host.app())); });
  app_lib::Reply reply = host.invoke("diagnostics_report", json::object()).get();
  ASSERT_EQ(reply.kind, app_lib::Reply::Kind::Json) << reply.error;
  EXPECT_TRUE(reply.value.get<std::string>().ends_with("\nblocked tables: none\n\n"));
}

}  // namespace
}  // namespace diagnostics
