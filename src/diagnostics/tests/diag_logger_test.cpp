// The rotating log over real files: rotation at the cap, reading back, torn writes,
// concurrent writers, modes, and the process-wide installation.
#include "src/diagnostics/diag_logger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "src/diagnostics/event.hpp"
#include "src/lib/test_host.hpp"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
namespace logging = vemo_sync_core::logging;
constexpr std::uint64_t C = kLogMaxBytes;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tarnwick-log-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file's worth of whole lines of `n` bytes in all.
std::string lines_of(std::uint64_t n) {
  std::string s(n, 'o');
  for (std::uint64_t i = 99; i < n; i += 100) s[i] = '\n';
  s.back() = '\n';
  return s;
}

TEST(RotatingLogTest, RotationTable) {
  struct Case {
    const char* label;
    std::optional<std::string> current, previous;  // files before (none: absent)
    std::vector<std::string> lines;                // written, without newline
    std::optional<std::string> want_current, want_previous;
  };
  const std::string near = lines_of(C - 100);
  const std::string huge(C + 10, 'h');
  const std::string full(C - 1, 'f');
  const Case cases[] = {
      {"fills to exactly the cap",
       near,
       std::nullopt,
       {std::string(99, 'a')},
       near + std::string(99, 'a') + "\n",
       std::nullopt},
      {"one byte over rotates first",
       near,
       "old\n",
       {std::string(100, 'a')},
       std::string(100, 'a') + "\n",
       near},
      {"empty file takes any line, the next rotates",
       std::nullopt,
       std::nullopt,
       {huge, "a"},
       "a\n",
       huge + "\n"},
      {"two rotations keep lines since the first",
       std::nullopt,
       std::nullopt,
       {full, "b", full},
       full + "\n",
       "b\n"},
      {"an earlier run's file counts",
       std::string(C, 'x'),
       std::nullopt,
       {"n"},
       "n\n",
       std::string(C, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.current) put(dir.path() / kCurrentLog, *c.current);
    if (c.previous) put(dir.path() / kPreviousLog, *c.previous);
    {
      RotatingLog log(dir.path());
      for (const auto& l : c.lines) log.write_line(l);
    }
    EXPECT_EQ(slurp(dir.path() / kCurrentLog), c.want_current);
    EXPECT_EQ(slurp(dir.path() / kPreviousLog), c.want_previous);
  }
}

TEST(RotatingLogTest, ReadAllTable) {
  struct Case {
    std::optional<std::string> previous, current;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},   {std::nullopt, "c\n", "c\n"},
      {"p1\np2", "c\n", "p1\np2\nc\n"},   {"p\n", "c\n", "p\nc\n"},
      {"bad \xff utf-8\n", "c\n", "c\n"}, {"p\n", std::nullopt, "p\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.previous) put(dir.path() / kPreviousLog, *c.previous);
    if (c.current) put(dir.path() / kCurrentLog, *c.current);
    EXPECT_EQ(RotatingLog(dir.path()).read_all(), c.want);
  }
}

TEST(RotatingLogTest, PrivateModesAndLateDirectory) {
  TempDir root;
  const fs::path blocker = root.path() / "state";
  put(blocker, "a file where the folder should be");
  const fs::path dir = blocker / "logs";
  RotatingLog log(dir);
  log.write_line("dropped");  // the folder cannot be created: silently dropped
  EXPECT_FALSE(fs::exists(dir));
  fs::remove(blocker);
  log.write_line("kept");
  EXPECT_EQ(slurp(dir / kCurrentLog), "kept\n");
  for (const auto& [p, mode] :
       {std::pair{blocker, 0700u}, std::pair{dir, 0700u}, std::pair{dir / kCurrentLog, 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
  log.write_line(std::string(C, 'r'));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kPreviousLog).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingLogTest, FailedWriteLeavesNoTornLine) {
  TempDir dir;
  RotatingLog log(dir.path());
  log.write_line("first");
  // Let only 5 more bytes into the file: the next line goes out part-way, then fails.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 6 + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  log.write_line("this line does not fit");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(slurp(dir.path() / kCurrentLog), "first\n");
  log.write_line("second");
  EXPECT_EQ(slurp(dir.path() / kCurrentLog), "first\nsecond\n");
}

TEST(DiagLoggerTest, OnlyDiagRecords) {
  TempDir dir;
  DiagLogger logger(dir.path());
  logger.write({logging::Level::Info, "vemo_sync_core::runner_loop", "sync lib", {}});
  logger.write({logging::Level::Info, "diagnostics", "near miss", {}});
  logger.write({logging::Level::Info, "diag", "kept", {}});
  EXPECT_EQ(logger.log().read_all(), "kept\n");
}

TEST(DiagLoggerTest, EightThreadsLoseAndTearNothing) {
  TempDir dir;
  auto logger = std::make_shared<DiagLogger>(dir.path(), std::uint64_t{1} << 30);
  auto previous = logging::set_sink(logger);
  logging::set_max_level(logging::Level::Info);
  constexpr int kThreads = 8, kEach = 10000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          Fields f;
          f.count = static_cast<std::uint64_t>(t) * kEach + i;
          f.phase = token("writer" + std::to_string(t));
          event(Level::Info, "test.concurrent", std::move(f));
        }
      });
    }
  }
  logging::set_sink(previous);
  std::istringstream in(logger->log().read_all());
  std::set<std::uint64_t> seen;
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_EQ(j["phase"], "writer" + std::to_string(j["count"].get<std::uint64_t>() / kEach));
    seen.insert(j["count"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(DiagLoggerTest, InitInstallsOnceAndLogsStart) {
  logging::set_sink(nullptr);
  event(Level::Info, "before.init");  // discarded, and not written later
  app_lib::TestHost first, second;
  ASSERT_TRUE(init(first.app()));
  logging::debug("diag", "debug never reaches the sink");
  event(Level::Warn, "after.init");
  // The interface's own event, through the router, lands in the same log.
  auto reply = first
                   .invoke("diag_log", {{"event", "ui.send_failed"},
                                        {"level", "error"},
                                        {"fields",
                                         {{"error_message", "POST https://m.example/x failed"},
                                          {"status", 502},
                                          {"event", "overwritten"},
                                          {"table", "thread"}}}})
                   .get();
  EXPECT_EQ(reply.value, nullptr);
  ASSERT_TRUE(init(second.app()));  // keeps the first folder
  ASSERT_NE(installed_logger(), nullptr);
  EXPECT_EQ(installed_logger()->log().dir(), *first.app().app_log_dir());
  const std::string text = installed_logger()->log().read_all();
  EXPECT_EQ(text.find("before.init"), std::string::npos);
  EXPECT_EQ(text.find("debug never"), std::string::npos);
  std::vector<std::string> events;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    events.push_back(j["event"]);
    if (j["event"] == "ui.send_failed") {
      const std::string tail = line.substr(line.find(",\"level\""));
      EXPECT_EQ(tail,
                ",\"level\":\"error\",\"service\":\"app\",\"event\":\"ui.send_failed\","
                "\"error_message\":\"POST [url] failed\",\"status\":502,\"table\":\"thread\"}");
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"app.started", "after.init", "ui.send_failed",
                                              "app.started"}));
  EXPECT_FALSE(fs::exists(*second.app().app_log_dir() / kCurrentLog));

  app_lib::AppHandle homeless({std::unexpected(app_lib::ShellError{"no home"}),
                               std::unexpected(app_lib::ShellError{"no home"})},
                              nullptr, nullptr);
  auto failed = init(homeless);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no home");
  logging::set_sink(nullptr);
}

}  // namespace
}  // namespace diagnostics
