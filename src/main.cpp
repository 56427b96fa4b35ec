// Tarnwick's native core, started on its own: opens (or creates) the local store
// "vemo.sqlite" in the application data directory and reports what it holds.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "vemo-sync-core/src/base/types.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace {

// The desktop shell's application data directory, as freedesktop systems place it.
std::filesystem::path app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "tarnwick";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "tarnwick";
}

}  // namespace

int main() {
  // The store holds the user's mail: only the user may read it. New files and folders are
  // private (SQLite's journal and WAL files too), and a store left readable by an older
  // run is made private again.
  ::umask(077);
  namespace fs = std::filesystem;
  const auto dir = app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const auto path = (dir / "vemo.sqlite").string();
  auto db = vemo_sync_sqlite::open_sync_db(path);
  if (!db) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), db.error().to_string().c_str());
    return 1;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s private: %s\n", path.c_str(), ec.message().c_str());
    return 1;
  }
  auto tables = (*db)->query_all_values(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {});
  if (!tables) {
    std::fprintf(stderr, "%s\n", tables.error().to_string().c_str());
    return 1;
  }
  std::printf("Tarnwick core: store %s (%zu tables)\n", path.c_str(), tables->size());
  for (const auto& row : *tables) {
    if (const auto* name = row[0].as_text()) std::printf("  %s\n", name->c_str());
  }
  return 0;
}
