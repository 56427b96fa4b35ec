// The master-password vault on real files in a temporary directory.
#include "src/vemo/keys.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>

#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo::keys {
namespace {
namespace fs = std::filesystem;

// The known KEKs further down were computed for exactly this text, so changing it means computing
// that table again. It also has to satisfy the minimum of eight characters that setup demands.
constexpr std::string_view kPassword = "correct horse battery";

using tarnwick_test_support::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in place and follows links, unlike the vault's write_atomic; the tests use it to plant
// content. The stream is a temporary, so the data is flushed and the file closed before the next
// statement.
void write(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A view without a copy: the text must outlive its use.
ByteView bytes_of(std::string_view s) { return vemo_client::crypto::as_bytes(s); }

// Maps file names to contents, so comparing two snapshots notices files that were added, removed
// or changed. Permissions are not part of it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read(entry.path());
  }
  return files;
}

// Turns a success into a fixed marker, so a call that should have failed shows up as an ordinary
// text mismatch, and tables can list successes and failures side by side.
template <typename T>
std::string error_of(const AppResult<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

// Fails the n-th durable step (counting from 1) while installed.
class CrashAt {
 public:
  // The hook receives the name of each durable step and makes it fail by returning true. It
  // captures this, so the object must stay where it is while installed. When n is larger than the
  // number of steps nothing fails and crashed() stays false, which the loops below use as their
  // end condition.
  explicit CrashAt(int n) {
    testing::set_fault_hook([this, n](std::string_view step) {
      ++seen_;
      if (seen_ == n) {
        crashed_at_ = std::string(step);
        return true;
      }
      return false;
    });
  }
  // Later vault calls would still reach the hook and its dangling pointer if it stayed installed.
  // The tests put CrashAt in an inner block so that recovery runs after this point.
  ~CrashAt() { testing::set_fault_hook(nullptr); }
  bool crashed() const { return !crashed_at_.empty(); }
  const std::string& step() const { return crashed_at_; }

 private:
  int seen_ = 0;
  std::string crashed_at_;
};

// A vault made once (one Argon2 derivation) and copied into each test's own directory.
class VaultTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because deriving the KEK is the slow part. The keys are kept beside
  // the files so that tests can unlock with the KEK directly and compare the results.
  static void SetUpTestSuite() {
    made_ = new TempDir;
    auto keys = setup(made_->path(), kPassword);
    ASSERT_TRUE(keys) << keys.error().to_string();
    dek_ = new SecretBytes(std::move(keys->dek));
    kek_ = new SecretBytes(std::move(keys->kek));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dek_;
    delete kek_;
  }
  // Every test works on its own copies, so it may damage or replace them. The directory in made_
  // has to stay as setup left it, since later tests copy from it again.
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(made_->path())) {
      fs::copy_file(entry.path(), dir() / entry.path().filename());
    }
  }
  const fs::path& dir() const { return dir_.path(); }
  fs::path file(std::string_view name) const { return dir() / name; }

  // Shared by the whole suite and freed in TearDownTestSuite. Tests pass clones or views of the
  // keys, because moving from them would leave the following tests without keys.
  static TempDir* made_;
  static SecretBytes* dek_;
  static SecretBytes* kek_;
  TempDir dir_;
};
TempDir* VaultTest::made_ = nullptr;
SecretBytes* VaultTest::dek_ = nullptr;
SecretBytes* VaultTest::kek_ = nullptr;

TEST_F(VaultTest, SetupWritesTheVaultFilesAndUnlockReturnsTheSameKeys) {
  const std::string params = read(file(kKdfParamsFile));
  // The indented form, no final line break; the salt is 16 bytes of base64.
  ASSERT_EQ(params.size(), 44u) << params;
  EXPECT_TRUE(params.starts_with("{\n  \"salt_b64\": \"")) << params;
  EXPECT_TRUE(params.ends_with("==\"\n}")) << params;
  // The opening part up to the quote takes 17 characters and 16 bytes of salt take 24 in base64;
  // the closing quote, line break and brace add 3, which gives the 44 checked above.
  EXPECT_EQ(vemo_client::crypto::b64_decode(params.substr(17, 24))->size(), 16u);
  // AES-GCM adds 28 bytes here, a 12-byte nonce and a 16-byte tag. The wrapped key is therefore 32
  // + 28 = 60 bytes, and the canary, with its marker of 18 bytes, is 46.
  EXPECT_EQ(fs::file_size(made_->path() / kWrappedDekFile), 60u);
  EXPECT_EQ(fs::file_size(made_->path() / kCanaryFile), 46u);
  for (auto name : {kKdfParamsFile, kWrappedDekFile, kCanaryFile}) {
    struct stat info;
    // The modes are read from the files setup itself wrote, not from this test's copies, whose
    // modes come from the copying.
    ASSERT_EQ(::stat((made_->path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(snapshot(made_->path()).size(), 3u);  // no temporary file left behind
  EXPECT_EQ(dek_->size(), 32u);
  EXPECT_EQ(kek_->size(), 32u);

  // Skips the password derivation. The KEK is handed over by value and comes back inside the
  // result, so the shared one is cloned.
  auto keys = unlock_with_kek(dir(), kek_->clone());
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_TRUE(keys->dek.equals(dek_->span()));
  EXPECT_TRUE(keys->kek.equals(kek_->span()));
  EXPECT_FALSE(keys->next_dek);
}

TEST_F(VaultTest, PasswordChecksAndAWrongPasswordChangesNoFile) {
  // Exact Argon2id cost: unlocking with the password gives back the setup's keys.
  auto keys = unlock(dir(), kPassword);
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_TRUE(keys->dek.equals(dek_->span()));

  // Taken after the successful unlock, so the comparison covers the failed attempt alone.
  const auto before = snapshot(dir());
  EXPECT_EQ(error_of(unlock(dir(), "correct horse battery!")), "Wrong master password");
  EXPECT_EQ(snapshot(dir()), before);

  EXPECT_EQ(error_of(setup(dir(), kPassword)), "invalid input: master password already set");
  TempDir empty;
  EXPECT_EQ(error_of(unlock(empty.path(), kPassword)), "invalid input: no master password set");
  // Seven characters are refused even when they take 14 bytes.
  EXPECT_EQ(error_of(setup(empty.path(), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")),
            "invalid input: master password must be at least 8 characters");
  // The length of the password is checked before anything is written; a refused setup does not
  // even leave a salt behind.
  EXPECT_TRUE(snapshot(empty.path()).empty());
}

TEST(Vault, EightScalarValuesAreEnoughAndAnExistingSaltIsReused) {
  TempDir dir;
  // The extra member and the compact form differ from what setup writes itself, so a rewritten
  // file would show in the byte comparison below.
  const std::string params = "{\"salt_b64\": \"c2FsdHNhbHRzYWx0c2FsdA==\", \"note\": 1}";
  write(dir.path() / kKdfParamsFile, params);
  auto keys = setup(dir.path(), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(read(dir.path() / kKdfParamsFile), params);
  // Deriving from these sixteen bytes directly gives the KEK that setup returned, which proves
  // that setup took the salt from the file and did not make a new one. The password is 8
  // characters in 16 bytes.
  auto kek = derive_kek(bytes_of("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
                        bytes_of("saltsaltsaltsalt"));
  ASSERT_TRUE(kek);
  EXPECT_TRUE(kek->equals(keys->kek.span()));
}

TEST_F(VaultTest, DamagedFilesGiveTheirErrors) {
  const std::string canary = read(file(kCanaryFile));
  std::string flipped = canary;
  // Byte 20 lies in the encrypted marker, after the 12 bytes of nonce, so changing one bit makes
  // the authentication fail.
  flipped[20] ^= 1;
  // Sealed with the right DEK and as long as the real marker, so it decrypts correctly and is
  // refused only when its content is compared.
  auto foreign_marker = *aes256gcm_encrypt(dek_->span(), bytes_of("NOT_THE_MARKER_18B"));
  // Sealed with the right KEK but one byte short: decryption succeeds and the length check after
  // it has to refuse the key.
  auto short_dek = *aes256gcm_encrypt(kek_->span(), Bytes(31, 7));
  const struct {
    std::string_view name;
    std::string content;
    const char* error;
  } cases[] = {
      {kCanaryFile, flipped, "crypto error: decrypt failed"},
      {kCanaryFile, std::string(foreign_marker.begin(), foreign_marker.end()),
       "crypto error: DEK validation failed"},
      {kWrappedDekFile, std::string(short_dek.begin(), short_dek.end()),
       "crypto error: invalid DEK length"},
      {kWrappedDekFile, std::string(12, 'x'), "Wrong master password"},
  };
  // Each damaged file is restored before the next case, so an error can come from one file only.
  // The unlock after the loop confirms that the vault is whole again. A wrapped key that is too
  // short to hold anything is reported as a wrong password, like one that fails to decrypt.
  for (const auto& c : cases) {
    const std::string original = read(file(c.name));
    write(file(c.name), c.content);
    EXPECT_EQ(error_of(unlock_with_kek(dir(), kek_->clone())), c.error) << c.error;
    write(file(c.name), original);
  }
  EXPECT_TRUE(unlock_with_kek(dir(), kek_->clone()));
}

TEST_F(VaultTest, PendingNextKeyIsReturnedAndABadOneIsSetAside) {
  const SecretBytes next = random_bytes(32);
  ASSERT_TRUE(begin_dek_swap(dir(), kek_->span(), next.span()));
  write(file(kCanaryFile), "damaged");  // not consulted while a swap is pending
  auto keys = unlock_with_kek(dir(), kek_->clone());
  ASSERT_TRUE(keys) << keys.error().to_string();
  // Until the swap is finished the current DEK stays the main one, and the next key is returned
  // beside it for the caller to complete the change.
  EXPECT_TRUE(keys->dek.equals(dek_->span()));
  ASSERT_TRUE(keys->next_dek);
  EXPECT_TRUE(keys->next_dek->equals(next.span()));

  // A next file that does not open is kept aside, never deleted; the canary is checked.
  fs::copy_file(made_->path() / kCanaryFile, file(kCanaryFile),
                fs::copy_options::overwrite_existing);
  write(file(kNextWrappedDekFile), "not a wrapped key, but maybe precious");
  keys = unlock_with_kek(dir(), kek_->clone());
  ASSERT_TRUE(keys) << keys.error().to_string();
  // A next file that cannot be opened does not block the unlock: the vault falls back to the
  // current key as if no swap were pending.
  EXPECT_FALSE(keys->next_dek);
  EXPECT_FALSE(fs::exists(file(kNextWrappedDekFile)));
  EXPECT_EQ(read(file("wrapped_dek_master.next.bad")), "not a wrapped key, but maybe precious");
  // A second bad file does not replace the first.
  write(file(kNextWrappedDekFile), "second");
  // The name without a number is taken by now, so the second file gets the number 1 in front of
  // its ending.
  ASSERT_TRUE(unlock_with_kek(dir(), kek_->clone()));
  EXPECT_EQ(read(file("wrapped_dek_master.next.bad")), "not a wrapped key, but maybe precious");
  EXPECT_EQ(read(file("wrapped_dek_master.next.1.bad")), "second");

  // A next key of 31 bytes is refused when the swap begins, so it cannot be recorded and then fail
  // at a later unlock.
  EXPECT_EQ(error_of(begin_dek_swap(dir(), kek_->span(), Bytes(31))),
            "crypto error: invalid AES-256 key length");
}

TEST_F(VaultTest, CompletedSwapOpensTheNextKey) {
  const SecretBytes next = random_bytes(32);
  ASSERT_TRUE(begin_dek_swap(dir(), kek_->span(), next.span()));
  // Puts the recorded next key in the place of the current one and seals the canary for it. The
  // unlock below checks both, because without a pending swap the canary has to open with the
  // returned DEK.
  ASSERT_TRUE(finish_dek_swap(dir(), next.span()));
  EXPECT_FALSE(fs::exists(file(kNextWrappedDekFile)));
  EXPECT_EQ(fs::file_size(file(kWrappedDekFile)), 60u);
  EXPECT_EQ(fs::file_size(file(kCanaryFile)), 46u);
  auto keys = unlock_with_kek(dir(), kek_->clone());
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_TRUE(keys->dek.equals(next.span()));
  EXPECT_FALSE(keys->next_dek);
}

// Crash at every durable step of a swap; the recovery an unlock performs (finish the pending
// swap) must always end in a vault that opens, on the next key once it was recorded.
TEST_F(VaultTest, CrashAtEveryStepOfASwapLeavesAnOpenableVault) {
  const auto pristine = snapshot(dir());
  // Counts up with no limit and stops in the first round where no step failed, so steps added to
  // the swap later are covered without a change here.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Clears everything, including temporary and next files from the round before, so each crash
    // starts from the same vault on the old DEK.
    for (const auto& entry : fs::directory_iterator(dir())) fs::remove(entry.path());
    for (const auto& [name, content] : pristine) write(file(name), content);
    const SecretBytes next = random_bytes(32);
    std::string crashed;
    {
      CrashAt crash(n);
      auto done = begin_dek_swap(dir(), kek_->span(), next.span());
      // finish_dek_swap runs only after the next key was recorded, so a crash can fall in either
      // call while the order of the steps stays that of a real swap.
      if (done) done = finish_dek_swap(dir(), next.span());
      if (!crash.crashed()) {
        ASSERT_TRUE(done);
        break;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(error_of(done), "io error: Input/output error");
      crashed = crash.step();
    }
    SCOPED_TRACE(crashed);
    auto keys = unlock_with_kek(dir(), kek_->clone());
    ASSERT_TRUE(keys) << keys.error().to_string();
    // A crash at this step comes before the new file gets its final name, so the next key is not
    // recorded yet and the old DEK must remain. From any later step on the next key has to win,
    // because data may already be sealed with it.
    const bool recorded = crashed != "wrapped_dek_master.next.bin:written";
    // There may be no pending key for two reasons: it was never recorded, or the crash came when
    // the swap was practically complete. In both cases there is nothing to finish, and the check
    // at the end tells them apart.
    if (keys->next_dek) {
      ASSERT_TRUE(finish_dek_swap(dir(), keys->next_dek->span()));
    }
    auto after = unlock_with_kek(dir(), kek_->clone());
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_FALSE(after->next_dek);
    EXPECT_TRUE(after->dek.equals(recorded ? next.span() : dek_->span()));
  }
}

TEST(Vault, CrashAtEveryStepOfSetupLeavesARecoverableVault) {
  // Works like the loop for the swap: a round fails the n-th durable step of setup, and the first
  // round without a failure ends the test.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    {
      CrashAt crash(n);
      auto keys = setup(dir.path(), kPassword);
      if (!crash.crashed()) {
        ASSERT_TRUE(keys);
        break;
      }
      ASSERT_FALSE(keys);
      SCOPED_TRACE(crash.step());
    }
    auto present = has_master_password(dir.path());
    ASSERT_TRUE(present);
    // Empty unless setup has to run again. If the vault already counts as present after the crash,
    // the failed setup returned no keys, so there is nothing to compare and it is enough that the
    // password opens it.
    SecretBytes dek;
    // Decides which way recovery goes: running setup over a vault that already has a password
    // would be refused, and unlocking one that has none would fail.
    if (!*present) {
      // No password yet: the user runs setup again, which must succeed.
      auto again = setup(dir.path(), kPassword);
      ASSERT_TRUE(again) << again.error().to_string();
      dek = std::move(again->dek);
    }
    auto keys = unlock(dir.path(), kPassword);
    ASSERT_TRUE(keys) << keys.error().to_string();
    if (!dek.empty()) {
      EXPECT_TRUE(keys->dek.equals(dek.span()));
    }
  }
}

TEST(Vault, WriteAtomicKeepsTheOldContentUntilTheRename) {
  TempDir dir;
  const fs::path target = dir.path() / kCanaryFile;
  ASSERT_TRUE(write_atomic(target, bytes_of("old")));
  {
    // The first step to fail comes after the content was written to the temporary file and before
    // the rename, so the target still holds "old" while canary.tmp holds the new text.
    CrashAt crash(1);
    EXPECT_FALSE(write_atomic(target, bytes_of("new content")));
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(read(dir.path() / "canary.tmp"), "new content");
  // The temporary left by the failed write does not stand in the way, and a successful write
  // leaves none behind.
  ASSERT_TRUE(write_atomic(target, bytes_of("new content")));
  EXPECT_EQ(read(target), "new content");
  EXPECT_FALSE(fs::exists(dir.path() / "canary.tmp"));
  // Only the last extension gives way: the next wrapped DEK's temporary keeps ".next".
  const fs::path next = dir.path() / kNextWrappedDekFile;
  {
    CrashAt crash(1);
    EXPECT_FALSE(write_atomic(next, bytes_of("next key")));
  }
  // Without this rule the name would shrink to wrapped_dek_master.tmp and the next key would lose
  // what tells its temporary apart from that of the current key.
  EXPECT_EQ(read(dir.path() / "wrapped_dek_master.next.tmp"), "next key");
  EXPECT_FALSE(fs::exists(next));
}

// Whatever lies at the temporary name is replaced, never written through: a planted link
// must not let a vault write truncate, fill or re-mode a file elsewhere.
TEST(Vault, WriteAtomicNeverWritesThroughWhatLiesAtTheTemporaryName) {
  // What can already lie at the temporary name. Opening the name for writing would reach another
  // file through the first three, keep old content or permissions with the fourth, and fail with
  // the fifth.
  enum class Planted { kSymlinkToFile, kDanglingSymlink, kHardLink, kStaleFile, kDirectory };
  const struct {
    const char* name;
    Planted planted;
    const char* error;  // nullptr: the write succeeds
  } cases[] = {
      {"symbolic link to another file", Planted::kSymlinkToFile, nullptr},
      {"symbolic link to nothing", Planted::kDanglingSymlink, nullptr},
      {"hard link to another file", Planted::kHardLink, nullptr},
      {"file left by a failed write", Planted::kStaleFile, nullptr},
      {"directory", Planted::kDirectory, "io error: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / kCanaryFile;
    const fs::path temporary = dir.path() / "canary.tmp";
    const fs::path victim = dir.path() / "victim";
    const fs::path nowhere = dir.path() / "nowhere";
    ASSERT_TRUE(write_atomic(target, bytes_of("old")));
    write(victim, "someone else's data");
    // Deliberately different from the 0600 that the vault gives its files, so a change of mode
    // that reaches the victim through a link would be seen.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    switch (c.planted) {
      case Planted::kSymlinkToFile:
        fs::create_symlink(victim, temporary);
        break;
      case Planted::kDanglingSymlink:
        fs::create_symlink(nowhere, temporary);
        break;
      case Planted::kHardLink:
        fs::create_hard_link(victim, temporary);
        break;
      case Planted::kStaleFile:
        write(temporary, "a longer, partly written earlier content");
        // A longer text and a wider mode than the new file should have: neither the old tail nor
        // 0644 may show up in the target.
        ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
        break;
      case Planted::kDirectory:
        fs::create_directory(temporary);
        break;
    }

    auto written = write_atomic(target, bytes_of("new"));
    EXPECT_EQ(error_of(written), c.error ? c.error : "<success>");
    struct stat info;
    // lstat looks at the name itself, so a link moved into the target's place would be noticed
    // instead of being followed.
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // With a directory in the way the write is refused before the target is touched, so the old
    // content is still there.
    EXPECT_EQ(read(target), c.error ? "old" : "new");
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(victim), "someone else's data");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // symlink_status does not follow links, so this asks whether a file was created under that
    // name by writing through the dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    // In the directory case the planted directory stays where it is, so the check for a leftover
    // applies to successful writes only.
    if (!c.error) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
  }
}

// However many damaged next files were set aside before, the next one finds a free name and
// the unlock goes on; earlier copies stay untouched.
TEST_F(VaultTest, ManySetAsideFilesNeverMakeUnlockFail) {
  const auto aside = [&](std::string_view number) {
    return file("wrapped_dek_master.next." + std::string(number) + ".bad");
  };
  write(file("wrapped_dek_master.next.bad"), "first");
  // Fills the numbers 1 to 150 without a gap, so the next free one is 151. A search that gave up
  // after a fixed number of tries would make the unlock fail here.
  for (int n = 1; n <= 150; ++n) write(aside(std::to_string(n)), std::to_string(n));
  // Names that only look numbered take no number.
  for (auto name : {"0151", "x", "152x", "99999999999999999999999"}) write(aside(name), name);

  // Plants a damaged next file and unlocks. The file must have been moved away and not just
  // copied, since a remaining one would be set aside again at the following unlock.
  const auto unlock_with_damaged_next = [&](std::string_view content) {
    write(file(kNextWrappedDekFile), content);
    auto keys = unlock_with_kek(dir(), kek_->clone());
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_FALSE(keys->next_dek);
    EXPECT_FALSE(fs::exists(file(kNextWrappedDekFile)));
  };
  unlock_with_damaged_next("damaged once more");
  // The highest number in use is 150, so this is 150 + 1. The name "0151" counts as a different
  // file and keeps its content.
  EXPECT_EQ(read(aside("151")), "damaged once more");
  EXPECT_EQ(read(aside("0151")), "0151");
  EXPECT_EQ(read(file("wrapped_dek_master.next.bad")), "first");
  EXPECT_EQ(read(aside("150")), "150");

  // When the number past the highest does not fit, the lowest free one is taken.
  write(aside("18446744073709551615"), "highest");
  // The highest number is now 18446744073709551615, the largest 64-bit value, and adding one would
  // wrap around. With 1 to 151 taken, removing 7 leaves one gap below 152, so the search for the
  // lowest free number must end there.
  fs::remove(aside("7"));
  unlock_with_damaged_next("and again");
  EXPECT_EQ(read(aside("7")), "and again");
  EXPECT_EQ(read(aside("18446744073709551615")), "highest");
}

// The KEK for salts of any length Argon2 takes. Known answers from an independent Argon2id
// (python3-argon2, the same cost: 64 MiB, 3 passes, one lane, version 0x13) for the password
// "correct horse battery" and the salt bytes (37 i + 11) mod 256.
TEST(Vault, DeriveKekTakesAnySaltOfEightBytesOrMore) {
  const struct {
    std::size_t salt_size;
    const char* kek_hex;
  } cases[] = {
      {8, "1bf4003e2c6f1f3c5fe9c00bf82cf0bdbb774d647d161dae4bd4e50704eafc52"},
      {9, "c03f53f3a3f829979a8d016cea491b644893f74c4bb175d255cd873ade8aec9e"},
      {16, "8e0a80e02c45bc36fffc20b2791fc9e3cd4006e9e3388abdb57a061f4a39baf5"},
      {31, "f0ee7d26c96790d93d71e1b38d2ff2d0819a2062e1081affa3aee549f84a9e15"},
      {64, "b735cbe5c637eac0da22cd71fe98acc669c8b1675200d5b0644cfb185af818b5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt_size);
    Bytes salt(c.salt_size);
    // The cast keeps the value modulo 256: the salt begins 11, 48, 85, and byte 7 is 270 - 256 =
    // 14.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto kek = derive_kek(bytes_of(kPassword), salt);
    ASSERT_TRUE(kek) << kek.error().to_string();
    // sodium_bin2hex also writes a terminating zero, so a 32-byte key needs 65 characters; the
    // zero is removed before the comparison.
    std::string hex(2 * kek->size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), kek->data(), kek->size());
    hex.pop_back();
    EXPECT_EQ(hex, c.kek_hex);
  }
  // An empty salt and one a single byte below the minimum of eight; both must come back as an
  // error and not as a key.
  for (std::size_t size : {0u, 7u}) {
    EXPECT_EQ(error_of(derive_kek(bytes_of(kPassword), Bytes(size, 1))),
              "crypto error: argon2 derive: Salt is too short");
  }
}

// Vaults written before, whose KEK came from libsodium's Argon2id, keep opening: for the
// 16-byte salts this vault writes both implementations give the same key.
TEST(Vault, DeriveKekAgreesWithLibsodiumOnSixteenByteSalts) {
  // Returns 0 the first time and 1 when the library is already initialised; only a negative value
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  // The empty and the four-character password are fine here, because the minimum length is a rule
  // of setup and not of derive_kek.
  for (std::string_view password :
       {std::string_view(""), kPassword, std::string_view("\u00e9\u00e9\u00e9\u00e9")}) {
    SCOPED_TRACE(password);
    const SecretBytes salt = random_bytes(crypto_pwhash_SALTBYTES);
    std::uint8_t theirs[32];
    // libsodium takes the memory in bytes while the constant is in KiB, hence the factor 1024: 64
    // MiB is 65536 KiB or 67108864 bytes. It has no parameter for lanes and uses one.
    ASSERT_EQ(crypto_pwhash(theirs, sizeof theirs, password.data(), password.size(), salt.data(),
                            kKdfPasses, kKdfMemoryKib * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    auto ours = derive_kek(bytes_of(password), salt.span());
    ASSERT_TRUE(ours) << ours.error().to_string();
    EXPECT_TRUE(ours->equals(theirs));
    sodium_memzero(theirs, sizeof theirs);
  }
}

// The 16-byte salts take libsodium's Argon2id and other lengths the reference library: on a
// 16-byte salt the reference library gives the same key, so a vault opens whichever of the
// two derived its KEK.
TEST(Vault, DeriveKekAgreesWithTheReferenceArgon2OnSixteenByteSalts) {
  for (std::string_view password :
       {std::string_view(""), kPassword, std::string_view("\u00e9\u00e9\u00e9\u00e9")}) {
    SCOPED_TRACE(password);
    const SecretBytes salt = random_bytes(kSaltSize);
    std::uint8_t theirs[32];
    // The reference library takes the memory in KiB, so the constant goes in unchanged, and the
    // number of lanes is given explicitly as 1. It must stay 1, since Argon2 gives a different key
    // for another number of lanes.
    ASSERT_EQ(argon2id_hash_raw(kKdfPasses, kKdfMemoryKib, 1, password.data(), password.size(),
                                salt.data(), salt.size(), theirs, sizeof theirs),
              ARGON2_OK);
    auto ours = derive_kek(bytes_of(password), salt.span());
    ASSERT_TRUE(ours) << ours.error().to_string();
    EXPECT_TRUE(ours->equals(theirs));
    sodium_memzero(theirs, sizeof theirs);
  }
}

// Every key the vault hands out, or opens on its way, is held in a buffer that wipes itself.
static_assert(std::is_same_v<decltype(UnlockedKeys::dek), SecretBytes>);
// Checked by the compiler: changing one of these members to a plain byte vector stops the build
// instead of failing a test.
static_assert(std::is_same_v<decltype(UnlockedKeys::kek), SecretBytes>);
static_assert(std::is_same_v<decltype(UnlockedKeys::next_dek), std::optional<SecretBytes>>);
static_assert(std::is_same_v<decltype(NewKeys::dek), SecretBytes>);
static_assert(std::is_same_v<decltype(NewKeys::kek), SecretBytes>);
// The calls inside decltype are not evaluated, so the empty arguments do not matter and only the
// return type is looked at.
static_assert(std::is_same_v<decltype(derive_kek({}, {})), AppResult<SecretBytes>>);
static_assert(std::is_same_v<decltype(aes256gcm_decrypt({}, {})), AppResult<SecretBytes>>);
static_assert(std::is_same_v<decltype(random_bytes(0)), SecretBytes>);

TEST(Vault, OnlyNotFoundCountsAsAbsent) {
  TempDir dir;
  // A path under a regular file fails with "not a directory", which is not absence.
  const fs::path blocked = dir.path() / "plain-file";
  write(blocked, "x");
  // The result has three outcomes: yes, no and an error. If this error were taken for "no", a
  // vault that is merely unreachable would look like one that was never set up.
  auto present = has_master_password(blocked);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().to_string(), "io error: Not a directory");
  EXPECT_EQ(error_of(setup(blocked, kPassword)), "io error: Not a directory");
  EXPECT_EQ(error_of(load_or_create_salt(blocked)), "io error: Not a directory");
  // The directory itself exists and has no vault files, which is true absence and gives a plain
  // "no".
  EXPECT_FALSE(*has_master_password(dir.path()));
}

TEST(Vault, KdfParamsReading) {
  // Only salt_b64 at the top level counts, so the same name inside another member is neither used
  // nor a duplicate. Given twice at the top level it is refused even when both values agree, and
  // base64 without its padding is refused too. The length of the salt is not checked here: a short
  // one loads, and derive_kek is what refuses it.
  const struct {
    const char* content;
    const char* result;  // base64 of the salt, or the error text
  } cases[] = {
      {"{\"salt_b64\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"other\":[1,{\"salt_b64\":2}]}",
       "AAAAAAAAAAAAAAAAAAAAAA=="},
      {"{\"a\":{\"salt_b64\":1},\"salt_b64\":\"c2FsdA==\"}", "c2FsdA=="},
      {"{}", "nlohmann json error: missing field `salt_b64`"},
      {"{\"salt_b64\":\"c2FsdA==\",\"salt_b64\":\"c2FsdA==\"}",
       "nlohmann json error: duplicate field `salt_b64`"},
      {"[1]", "nlohmann json error: invalid type: sequence, expected struct KdfParams"},
      {"\"x\"", "nlohmann json error: invalid type: string, expected struct KdfParams"},
      {"{\"salt_b64\":5}", "nlohmann json error: invalid type: integer, expected a string"},
      {"{\"salt_b64\":{}}", "nlohmann json error: invalid type: map, expected a string"},
      {"{\"salt_b64\":\"c2FsdA\"}", "crypto error: invalid salt encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    write(dir.path() / kKdfParamsFile, c.content);
    auto salt = load_or_create_salt(dir.path());
    // Encodes the salt again so that a success and an error can be compared with the same column.
    EXPECT_EQ(salt ? vemo_client::crypto::b64_encode(*salt) : salt.error().to_string(), c.result);
  }
  TempDir dir;
  // A file cut off in the middle. Just the beginning of the message is compared, because the rest
  // is the JSON library's own wording.
  write(dir.path() / kKdfParamsFile, "{\"salt_b64\":");
  auto torn = load_or_create_salt(dir.path());
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind(), AppError::Kind::Json);
  EXPECT_TRUE(
      torn.error().to_string().starts_with("nlohmann json error: [json.exception.parse_error"))
      << torn.error().to_string();
}

TEST(Vault, BlobChecksInOrder) {
  const SecretBytes key = random_bytes(32);
  const Bytes short_key(31);
  // Both arguments are wrong here and the blob is reported, so its length is checked before the
  // key. At 13 bytes, one more than the nonce, the blob passes that check and the key's length is
  // reported instead.
  EXPECT_EQ(error_of(aes256gcm_decrypt(short_key, Bytes(12))),
            "crypto error: invalid encrypted blob");
  EXPECT_EQ(error_of(aes256gcm_decrypt(short_key, Bytes(13))),
            "crypto error: invalid AES-256 key length");
  // Around the 28 bytes of nonce and tag: 13 and 27 are too short to hold a whole tag, and 28
  // holds one for an empty text that does not match. All three give the same error as a wrong key.
  for (std::size_t size : {13u, 27u, 28u}) {
    EXPECT_EQ(error_of(aes256gcm_decrypt(key.span(), Bytes(size))), "crypto error: decrypt failed");
  }
  // Encrypting has no blob to check, and an empty text is allowed, so the key's length is the
  // reason for this refusal.
  EXPECT_EQ(error_of(aes256gcm_encrypt(short_key, {})), "crypto error: invalid AES-256 key length");
}

}  // namespace
}  // namespace vemo::keys
