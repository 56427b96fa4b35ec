// Benchmark stores built once and kept in the build folder between runs: a store is made by
// the project's own writers the first time a benchmark asks for it and opened as it is on
// every later run. The mail key that sealed it is kept beside it in the store (a benchmark
// store holds made-up mail only).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "src/vemo/local_mail/frame.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

#ifndef TARNWICK_BENCH_FIXTURE_DIR
#define TARNWICK_BENCH_FIXTURE_DIR "bench-fixtures"
#endif

namespace tarnwick_bench {

struct KeptStore {
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db;
  vemo::local_mail::MailKeys keys;  // version 1, the key that sealed the store
  bool built_now = false;
};

// The store `name` in the fixture folder, made by `build` (which fills it and answers the
// private mail key of version 1) when it is missing or was left unfinished.
inline KeptStore kept_store(
    const std::string& name,
    const std::function<vemo_client::SecretBytes(vemo_sync_core::SyncDb&)>& build) {
  namespace fs = std::filesystem;
  const fs::path dir(TARNWICK_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".sqlite");
  auto open = [&] {
    auto db = vemo_sync_sqlite::open_sync_db(path.string());
    if (!db) throw std::runtime_error(db.error().to_string());
    return std::move(*db);
  };
  KeptStore out;
  out.db = open();
  // No such table (a new or unfinished store) reads as an error: the store is made anew.
  auto key =
      out.db->query_one_values("SELECT value FROM bench_fixture WHERE name = 'mail_key'", {});
  if (key && *key && !(*key)->empty() && (*key)->front().as_blob()) {
    const auto& bytes = *(*key)->front().as_blob();
    out.keys.emplace(1, vemo_client::SecretBytes::copy_of(bytes));
    return out;
  }
  out.db.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  out.db = open();
  vemo_client::SecretBytes secret = build(*out.db);
  auto made = out.db->execute("CREATE TABLE bench_fixture (name TEXT PRIMARY KEY, value BLOB)");
  if (!made) throw std::runtime_error(made.error().to_string());
  auto stored = out.db->run("INSERT INTO bench_fixture (name, value) VALUES ('mail_key', ?)",
                            {vemo_sync_core::SqlValue(std::vector<std::uint8_t>(
                                secret.span().begin(), secret.span().end()))});
  if (!stored) throw std::runtime_error(stored.error().to_string());
  (void)out.db->query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {});
  out.keys.emplace(1, std::move(secret));
  out.built_now = true;
  return out;
}

}  // namespace tarnwick_bench
