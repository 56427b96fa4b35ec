// Start-up as the user starts the program: the store and the log it creates under a
// fresh home, the fatal path when the data folder is unusable, and the context thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "src/lib/setup.hpp"

namespace {

namespace fs = std::filesystem;

class Home {
 public:
  Home() {
    std::string t = (fs::temp_directory_path() / "tarnwick-start-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    root_ = t;
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // The command line that starts `program` with HOME and XDG_* under this folder
  // (XDG_DATA_HOME as given) and no display.
  std::string command(const fs::path& data_home, const char* program) const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + root_.string() + "' XDG_DATA_HOME='" +
           data_home.string() + "' XDG_STATE_HOME='" + (root_ / "state").string() +
           "' XDG_CONFIG_HOME='" + (root_ / "config").string() + "' XDG_CACHE_HOME='" +
           (root_ / "cache").string() + "' '" + program + "'";
  }

  // The program (by default the application, which without a display starts, sets up and
  // ends; the headless tool ends at the end of its empty input): its exit status and what
  // it wrote on standard error.
  std::pair<int, std::string> run(const fs::path& data_home,
                                  const char* program = TARNWICK_PROGRAM) const {
    const std::string line = command(data_home, program) + " </dev/null 2>&1 >/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string err;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) err += buf;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }

 private:
  fs::path root_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(StartupTest, FreshHomeGetsStoreAndLogStartsWithAppStarted) {
  Home home;
  auto [status, err] = home.run(home.root() / "data");
  ASSERT_EQ(status, 0) << err;
  const fs::path dir = home.root() / "data" / "co.quillory.tarnwick";
  const fs::path db = dir / "vemo.sqlite";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(mode_of(home.root() / "data"), 0700u);  // the missing $XDG_DATA_HOME
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  // Bytes 18 and 19 of the header are 2 once the file is in write-ahead-log mode.
  std::ifstream in(db, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);

  const auto log = first_line(home.root() / "state" / "co.quillory.tarnwick" / "logs" /
                              "diagnostics.log");
  const auto line = nlohmann::json::parse(log, nullptr, false);
  ASSERT_TRUE(line.is_object()) << log;
  EXPECT_EQ(line.value("event", ""), "app.started");
}

TEST(StartupTest, UnusableDataFolderIsFatalAndOpensNoStore) {
  Home home;
  // A regular file where the data folder should be: the store's folder cannot be made.
  const fs::path blocked = home.root() / "data";
  std::ofstream(blocked) << "not a folder";
  auto [status, err] = home.run(blocked);
  EXPECT_EQ(status, app_lib::kFatalExit);
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  // One line, with the system's own text for the failure.
  EXPECT_EQ(err, prefix + "Not a directory\n");
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    EXPECT_NE(entry.path().filename(), "vemo.sqlite") << entry.path();
  }
}

TEST(StartupTest, OneProcessPerDataFolder) {
  Home home;
  const fs::path data = home.root() / "data";
  const fs::path err_file = home.root() / "first.err";
  // The first process: the headless tool, kept running by its open input.
  FILE* first = ::popen(
      (home.command(data, TARNWICK_HEADLESS) + " >/dev/null 2>'" + err_file.string() + "'").c_str(),
      "w");
  ASSERT_NE(first, nullptr);
  // It names its store once it has opened it (and so holds the folder).
  std::string said;
  for (int i = 0; i < 600 && said.find("Tarnwick core: store") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::stringstream e;
    e << std::ifstream(err_file).rdbuf();
    said = e.str();
  }
  ASSERT_NE(said.find("Tarnwick core: store"), std::string::npos) << said;

  const fs::path folder = data / "co.quillory.tarnwick";
  const std::string refused = "Tarnwick core: the data folder " + folder.string() +
                              " is in use by another Tarnwick process\n";
  for (const char* second : {TARNWICK_PROGRAM, TARNWICK_HEADLESS}) {
    SCOPED_TRACE(second);
    auto [status, err] = home.run(data, second);
    EXPECT_EQ(status, app_lib::kStoreInUseExit);
    EXPECT_EQ(err, refused);
  }
  const std::string lock_file = (folder / "tarnwick.lock").string();
  EXPECT_EQ(mode_of(lock_file), 0600u);

  // Once the first has ended, the folder is free again.
  EXPECT_EQ(WEXITSTATUS(::pclose(first)), 0);
  auto [status, err] = home.run(data);
  EXPECT_EQ(status, 0) << err;
}

TEST(StartupTest, ContextThreadHasALargeStackAndPassesErrorsBack) {
  std::size_t stack = 0;
  auto ok = app_lib::run_on_context_thread([&]() -> std::expected<void, std::string> {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_GE(stack, 8u * 1024 * 1024);

  auto failed = app_lib::run_on_context_thread(
      []() -> std::expected<void, std::string> { return std::unexpected("bad version"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad version");
  auto threw = app_lib::run_on_context_thread(
      []() -> std::expected<void, std::string> { throw std::runtime_error("out of memory"); });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error(), "out of memory");
}

}  // namespace
