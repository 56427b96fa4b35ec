// Application folders by the platform's rules, private folder creation, state by type
// and events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "src/lib/test_host.hpp"

namespace app_lib {
namespace {

// The environment is passed in as a lookup function, so the process's own variables play no part
// in the result.
TEST(AppPathsTest, FreedesktopRules) {
  // In the third case a relative XDG_DATA_HOME and an empty XDG_STATE_HOME are both passed over
  // for the folders under HOME. In the fourth, without HOME, only the data folder is an error,
  // since the log folder has its own variable. In the last an empty HOME counts as none.
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, logs;  // empty: an error
  } cases[] = {
      {{{"HOME", "/h"}},
       "/h/.local/share/co.quillory.tarnwick",
       "/h/.local/state/co.quillory.tarnwick/logs"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/d/co.quillory.tarnwick",
       "/s/co.quillory.tarnwick/logs"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}},
       "/h/.local/share/co.quillory.tarnwick",
       "/h/.local/state/co.quillory.tarnwick/logs"},
      {{{"XDG_STATE_HOME", "/s"}}, "", "/s/co.quillory.tarnwick/logs"},
      {{{"HOME", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    auto paths = linux_app_paths([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // An unset name gives null, as getenv does, while a variable set to nothing gives an empty
      // string.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.data.empty()) {
      ASSERT_FALSE(paths.data_dir);
      EXPECT_TRUE(paths.data_dir.error().text.starts_with("unknown path"));
    } else {
      EXPECT_EQ(paths.data_dir.value(), c.data);
    }
    if (c.logs.empty()) {
      EXPECT_FALSE(paths.log_dir);
    } else {
      EXPECT_EQ(paths.log_dir.value(), c.logs);
    }
  }
}

TEST(AppHandleTest, PrivateFoldersStateAndEvents) {
  TestHost host;
  const auto dir = host.root() / "a" / "b";
  // A false result means success here; a true one would carry an error.
  ASSERT_FALSE(create_private_dirs(dir));
  // The parent made on the way must be as private as the folder asked for.
  for (const auto& p : {host.root() / "a", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_FALSE(create_private_dirs(dir));  // an existing folder is fine

  const AppHandle& app = host.app();
  EXPECT_EQ(app.state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));  // the first stays
  // A copied handle reaches the same state and the same event sink as the first.
  AppHandle copy = app;
  EXPECT_EQ(*copy.state<int>(), 1);
  EXPECT_EQ(copy.state<long>(), nullptr);

  copy.emit("sync-status", {{"phase", "idle"}});
  auto ev = host.events().wait_for("sync-status", std::chrono::seconds(1));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle");
  // The only event was taken by the wait above, so this one runs out its 10 ms.
  EXPECT_FALSE(host.events().wait_for("sync-status", std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace app_lib
