// Opening the application's store and the state's key slots, on a real data directory.
#include "src/vemo/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using tarnwick_test_support::TempDir;

// Masks off the file type, leaving the permission bits. If stat fails, the zeroed struct yields 0,
// so the caller's mode check fails as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// What the sqlite3 shell prints, read independently of the program's own connection.
std::string sqlite3_shell(const fs::path& db, const std::string& command) {
  // Error output is merged in, so a shell failure shows up in the compared text. Path and command
  // stand in single quotes and must not contain one themselves.
  const std::string cmd = "sqlite3 '" + db.string() + "' '" + command + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A failed ASSERT here returns from this helper only; the calling test carries on.
void write_file(const fs::path& p, std::string_view content) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Compared character by character with the shell's .schema output, so spacing, column order and
// table order all count. The mail tables are absent because opening the store does not create
// them.
constexpr std::string_view kGoldenSchema =
    "CREATE TABLE vemo_servers (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  server_url TEXT NOT NULL,\n"
    "  device_id TEXT,\n"
    "  device_token TEXT,\n"
    "  device_identifier TEXT NOT NULL,\n"
    "  device_public_key_b64 TEXT NOT NULL,\n"
    "  server_public_key_b64 TEXT,\n"
    "  registration_status TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  last_health_at INTEGER,\n"
    "  last_health_ok INTEGER\n"
    ");\n"
    "CREATE TABLE vemo_server_secrets (\n"
    "  server_id TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  encrypted_value BLOB NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (server_id, key)\n"
    ");\n"
    "CREATE TABLE vemo_local_kv (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE mail_key_grant_local (\n"
    "  device_id TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL,\n"
    "  wrapped_key TEXT NOT NULL,\n"
    "  PRIMARY KEY (device_id, version)\n"
    ");\n";

TEST(AppInit, FreshDirectory) {
  TempDir tmp("vemo-init");
  const fs::path dir = tmp / "nested" / "data";
  auto state = init(dir);
  ASSERT_TRUE(state) << state.error().to_string();
  // A write makes SQLite create the -wal and -shm files whose modes are checked below. They last
  // only while a connection is open, so the state must stay alive until then.
  ASSERT_TRUE(vemo_client::store::set_local_value(*(*state)->db, "k", "v", 1));

  const fs::path db = dir / "vemo.sqlite";
  EXPECT_EQ(mode_of(tmp / "nested"), 0700u);  // a missing parent too
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(fs::path(db.string() + "-wal")), 0600u);
  EXPECT_EQ(mode_of(fs::path(db.string() + "-shm")), 0600u);
  // WAL mode is stored in the database file itself, which is why a separate shell process reports
  // it.
  EXPECT_EQ(sqlite3_shell(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite3_shell(db, ".schema"), kGoldenSchema);
  EXPECT_EQ((*state)->data_dir, dir);
  EXPECT_FALSE((*state)->unlocked());
  EXPECT_EQ((*state)->sync_service.status().phase, SyncPhase::Stopped);
}

TEST(AppInit, ReopeningKeepsTheDataAndTightensModes) {
  TempDir tmp("vemo-init");
  const fs::path dir = tmp / "data";
  {
    // The inner scope destroys the first state, so the second init opens the store anew and the
    // value can only come from disk.
    auto state = init(dir);
    ASSERT_TRUE(state);
    ASSERT_TRUE(
        vemo_client::store::set_local_value(*(*state)->db, "tarnwick_owner_created", "1", 7));
  }
  // Loosens both modes on purpose; the second init has to bring them back to 0700 and 0600.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "vemo.sqlite").c_str(), 0644), 0);

  auto again = init(dir);
  ASSERT_TRUE(again) << again.error().to_string();
  auto value = vemo_client::store::get_local_value(*(*again)->db, "tarnwick_owner_created");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "1");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "vemo.sqlite"), 0600u);
}

// Covers three separate stages: an empty path is refused as such, a directory that cannot be
// created gives an Io error, and a store that SQLite cannot read gives a Database error.
TEST(AppInit, Failures) {
  auto empty = init({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "app data dir unavailable");

  TempDir tmp("vemo-init");
  const fs::path file = tmp / "file";
  // A regular file in the place of a parent directory makes creating "data" beneath it fail,
  // whatever rights the test runs with.
  write_file(file, "");
  auto under_file = init(file / "data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), AppError::Kind::Io);

  // A database file that is not one.
  const fs::path bad = tmp / "bad";
  fs::create_directories(bad);
  write_file(bad / "vemo.sqlite", "not a database, not at all, no");
  auto garbage = init(bad);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().to_string(), "database error: Database error: file is not a database");
}

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = init(tmp_ / "data");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use state_
    // without checking it for null.
    ASSERT_TRUE(s);
    state_ = std::move(*s);
  }
  // Declared before state_ and therefore destroyed after it: the store is closed before the
  // directory object goes away.
  TempDir tmp_{"vemo-state"};
  std::unique_ptr<AppState> state_;
};

// Both slots start out locked. The first argument of install_keys must come back from require_dek
// and the second from require_kek; their different lengths, 26 and 32 bytes, would reveal a swap.
TEST_F(AppStateTest, KeySlots) {
  auto locked = state_->require_dek();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().to_string(), "locked: master key not in memory");
  EXPECT_FALSE(state_->require_kek());

  // A key of an unusual length comes back with exactly its length.
  state_->install_keys(SecretBytes::copy_of(std::string_view("0123456789abcdef0123456789")),
                       SecretBytes::random(32));
  auto dek = state_->require_dek();
  ASSERT_TRUE(dek);
  EXPECT_EQ(dek->view(), "0123456789abcdef0123456789");
  auto kek = state_->require_kek();
  ASSERT_TRUE(kek);
  EXPECT_EQ(kek->size(), 32u);
  EXPECT_TRUE(state_->unlocked());
}

// Fills every key slot, the tag-name cache and a sync status text, then locks. Each shared slot is
// written under its own mutex, as code outside a test would have to do.
TEST_F(AppStateTest, LockForgetsEveryKeyButLeavesSync) {
  state_->install_keys(SecretBytes::random(32), SecretBytes::random(32));
  {
    std::lock_guard lock(state_->signing_key_mu);
    state_->signing_key = SigningKey{"dev", SecretBytes::random(32)};
  }
  {
    std::lock_guard lock(state_->mail_keys_mu);
    state_->mail_keys.emplace(1, SecretBytes::random(32));
  }
  {
    std::lock_guard lock(state_->tag_names->mu);
    state_->tag_names->names.insert("t1", TagName{"Work", "sealed name"});
  }
  // A marker in the sync status: lock() must leave it alone, so it has to read "kept" in both
  // rounds.
  state_->sync_service.shared_status()->status.error = "kept";

  state_->lock();
  // Round 0 checks the result of the lock above and ends by locking again; round 1 then checks the
  // result of that second lock.
  for (int round = 0; round < 2; ++round) {  // a second lock changes nothing
    EXPECT_EQ(state_->require_dek().error().to_string(), "locked: master key not in memory");
    EXPECT_EQ(state_->require_kek().error().to_string(), "locked: master key not in memory");
    EXPECT_FALSE(state_->signing_key);
    EXPECT_TRUE(state_->mail_keys.empty());
    EXPECT_TRUE(state_->tag_names->names.empty());
    EXPECT_EQ(state_->sync_service.status().error, "kept");
    state_->lock();
  }
}

}  // namespace
}  // namespace vemo
