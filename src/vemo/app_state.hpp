// The one application-wide state handed to every command: the shared database handle, the
// data directory, the vault's key slots, the caches of opened key material, the sync service
// and the small shared caches of the mail modules.
//
// Lock order. Every key slot and cache has its own mutex, held only for a copy, a
// replacement or a clear, and never two at once, with these exceptions:
//   - dek_swap_lock is the only lock held while others are taken (dek and signing_key inside
//     a swap; the whole of lock()); no path takes it while holding another mutex of the state.
//   - mail_keys_mu is taken before the database's mutex: a path that needs both takes
//     mail_keys_mu first. It is never taken inside a store transaction (the transaction holds
//     the database mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/vemo/data_dir_lock.hpp"
#include "src/vemo/error.hpp"
#include "src/vemo/signing.hpp"
#include "src/vemo/sync_service.hpp"
#include "src/vemo/tag_names.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo {

using vemo_client::SecretBytes;

// The cached request-signing credentials.
// Opened mail private keys by key version; each key is zeroed when it leaves the map.
using MailKeyMap = std::map<std::uint32_t, SecretBytes>;

class AppState {
 public:
  // Both key slots empty, no signing key, no mail keys, a stopped sync service, an empty tag
  // cache, indexing false.
  AppState(std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db, std::filesystem::path data_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // A copy of the data key (exactly its stored bytes) or Locked.
  [[nodiscard]] AppResult<SecretBytes> require_dek() const;
  // A copy of the key-encryption key or Locked.
  [[nodiscard]] AppResult<SecretBytes> require_kek() const;
  // Whether the data key is held (the vault counts as unlocked).
  bool unlocked() const;
  // Installs the data key and the key-encryption key (each under its own mutex, dek first),
  // zeroing what they replace, then lets the tag-name cache keep names again.
  void install_keys(SecretBytes dek, SecretBytes kek);

  // Forgets all key material, one mutex at a time: the data key, the key-encryption key, the
  // signing key, the opened mail keys, then the tag names (the cache then keeps none until
  // the next install_keys, whatever a command still running opens). The sync service is not
  // touched (the lock command stops it first). Never fails; a locked state stays as it is.
  void lock();

  const std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db;
  const std::filesystem::path data_dir;

  mutable std::mutex dek_mu;
  std::optional<SecretBytes> dek;  // guarded by dek_mu
  mutable std::mutex kek_mu;
  std::optional<SecretBytes> kek;  // guarded by kek_mu
  std::mutex dek_swap_lock;        // serialises data-key swaps; guards no data
  std::mutex signing_key_mu;
  std::optional<SigningKey> signing_key;  // guarded by signing_key_mu
  std::mutex mail_keys_mu;
  MailKeyMap mail_keys;  // guarded by mail_keys_mu; replaced whole by each load
  SyncService sync_service;
  const std::shared_ptr<SharedTagNames> tag_names;
  // The search indexer's single-flight flag.
  std::atomic<bool> indexing{false};

  // Slots of the search index, set once while wiring the application, before any command
  // runs; empty until then, and an empty slot starts nothing.
  //   schedule_index: starts one background indexing run unless one runs (index::schedule).
  //   keys_changed: the job started after new mail keys are installed; it marks incompletely
  //     indexed threads dirty and schedules the indexer. It must not wait for the caller.
  std::function<void(AppState&)> schedule_index;
  std::function<void(AppState&)> keys_changed;
};

// Opens the application's store in the data directory and builds the state: creates the
// directory (0700; an existing one with looser bits is tightened), opens "vemo.sqlite"
// (created 0600, as are its -wal and -shm files) in write-ahead-log mode, creates the server
// store and key grant tables. An empty path fails with AppDataDirUnavailable; registering
// the state with the shell is the caller's.
[[nodiscard]] AppResult<std::unique_ptr<AppState>> init(const std::filesystem::path& data_dir);

inline constexpr std::string_view kDatabaseFile = "vemo.sqlite";

// Takes the data directory's lock (the file kLockFile in it) for the process, creating the
// directory as init does: taken before the store opens and held while the process runs,
// so that no second process opens the same store. None when another process holds it; an
// I/O failure (the directory can't be made, the file can't be opened) is Io.
[[nodiscard]] AppResult<std::optional<DataDirLock>> lock_data_dir(
    const std::filesystem::path& data_dir);

}  // namespace vemo
