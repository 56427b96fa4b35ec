#include "src/vemo/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "src/lib/app_handle.hpp"
#include "src/vemo/local_mail/unicode_text.hpp"
#include "src/vemo/mail_grants.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;

// The store holds the device token in a plain column and the sealed secrets: only the
// owner may read the directory and the database files.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

AppResult<void> make_private_dir(const fs::path& dir) {
  // Missing parents too ($XDG_DATA_HOME itself may be missing) are made for this user alone.
  if (auto ec = app_lib::create_private_dirs(dir)) return app_fail(AppError::io(ec));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return app_fail(AppError::io_errno(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & kDirMode) != 0) {
    return app_fail(AppError::io_errno(errno));
  }
  return {};
}

// Takes group and other bits off an existing file; a missing file is fine. With `create`,
// a missing file is made empty with the private mode first, so SQLite (which gives its -wal
// and -shm files the database file's mode) never creates anything more open.
AppResult<void> make_private_file(const fs::path& path, bool create) {
  const int flags = O_CLOEXEC | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  const int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) {
    if (!create && errno == ENOENT) return {};
    return app_fail(AppError::io_errno(errno));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    rc = ::fchmod(fd, st.st_mode & kFileMode);
  }
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return app_fail(AppError::io_errno(saved));
  return {};
}

}  // namespace

AppState::AppState(std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_handle,
                   std::filesystem::path dir)
    : db(std::move(db_handle)),
      data_dir(std::move(dir)),
      tag_names(std::make_shared<SharedTagNames>()) {}

AppResult<SecretBytes> AppState::require_dek() const {
  std::lock_guard lock(dek_mu);
  if (!dek) return app_fail(AppError::locked());
  return dek->clone();
}

AppResult<SecretBytes> AppState::require_kek() const {
  std::lock_guard lock(kek_mu);
  if (!kek) return app_fail(AppError::locked());
  return kek->clone();
}

bool AppState::unlocked() const {
  std::lock_guard lock(dek_mu);
  return dek.has_value();
}

void AppState::install_keys(SecretBytes new_dek, SecretBytes new_kek) {
  {
    std::lock_guard lock(dek_mu);
    dek = std::move(new_dek);
  }
  {
    std::lock_guard lock(kek_mu);
    kek = std::move(new_kek);
  }
  std::lock_guard lock(tag_names->mu);
  tag_names->names.reopen();
}

void AppState::lock() {
  // SecretBytes zeroes its whole buffer before freeing it.
  {
    std::lock_guard lock(dek_mu);
    dek.reset();
  }
  {
    std::lock_guard lock(kek_mu);
    kek.reset();
  }
  {
    std::lock_guard lock(signing_key_mu);
    signing_key.reset();
  }
  {
    std::lock_guard lock(mail_keys_mu);
    mail_keys.clear();
  }
  // Closed, not only emptied: a tag listing still running with keys it copied before the
  // lock stores nothing after this.
  std::lock_guard lock(tag_names->mu);
  tag_names->names.close();
}

AppResult<std::unique_ptr<AppState>> init(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return app_fail(AppError::app_data_dir_unavailable());
  if (auto r = make_private_dir(data_dir); !r) return app_fail(std::move(r.error()));

  const fs::path db_path = data_dir / kDatabaseFile;
  if (auto r = make_private_file(db_path, true); !r) return app_fail(std::move(r.error()));
  // Files left by an earlier run with looser modes are tightened too.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    if (auto r = make_private_file(side, false); !r) return app_fail(std::move(r.error()));
  }

  // Opens read-write and create, URI names allowed, no SQLite-level mutex, extended result
  // codes, 5000 ms busy time-out, and runs "PRAGMA journal_mode = WAL" (its row is dropped).
  // The connection carries the Unicode lower-casing the tag and participant filters use.
  auto db =
      vemo_sync_sqlite::open_sync_db(db_path.string(), &local_mail::unicode::register_sql_lower);
  if (!db) return app_fail(AppError::from_sync(db.error()));

  if (auto r = vemo_client::store::init_schema(**db); !r) {
    return app_fail(AppError::from_client(r.error()));
  }
  if (auto r = mail_grants::init_schema(**db); !r) return app_fail(std::move(r.error()));
  return std::make_unique<AppState>(std::move(*db), data_dir);
}

AppResult<std::optional<DataDirLock>> lock_data_dir(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return app_fail(AppError::app_data_dir_unavailable());
  if (auto r = make_private_dir(data_dir); !r) return app_fail(std::move(r.error()));
  auto lock = DataDirLock::take(data_dir / kLockFile);
  if (!lock) return app_fail(AppError::io(lock.error()));
  return std::move(*lock);
}

}  // namespace vemo
