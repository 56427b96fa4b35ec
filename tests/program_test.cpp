// The program started on its own: the store it makes, and one it finds, are the user's only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_test_support::TempDir;

// Runs the program with `data_home` as its XDG data folder and no display (it starts, sets
// up and ends); its exit status.
int run_program(const fs::path& data_home) {
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + data_home.string() + "' '" TARNWICK_PROGRAM "' </dev/null >/dev/null";
  return std::system(command.c_str());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(Program, StoreFolderAndFileArePrivateWhetherNewOrLeftOpen) {
  TempDir home("tarnwick-program");
  const fs::path dir = home / "co.quillory.tarnwick";
  const fs::path store = dir / "vemo.sqlite";

  ASSERT_EQ(run_program(home.path()), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(store), 0600u);

  // A store an older run left readable by others is closed again.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  ASSERT_EQ(run_program(home.path()), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(store), 0600u);
}

}  // namespace
