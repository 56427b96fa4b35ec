// The device token passes through the server store without leaving a copy in freed memory:
// every block this program frees while the store writes and reads the token is searched
// for it, by replacing the global allocation functions of this test program.
//
// The replaced operator delete frees with free(), which g++ takes for a mismatch once it
// inlines it next to a new-expression.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/server_lifecycle.hpp"
#include "vemo-client/src/store.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"

namespace {

// A token no other text of the test holds.
constexpr std::string_view kToken = "dt-Qv7NwX2pL9sKe4RmZa8Ty3Hc";

std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_with_token{0};

void check_freed(void* p) {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(p);
  if (memmem(p, size, kToken.data(), kToken.size()) != nullptr) {
    g_freed_with_token.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  check_freed(p);
  std::free(p);
}

namespace vemo_client::store {
namespace {

using vemo_sync_core::SecretText;
using vemo_sync_core::SqlValue;

// Both ways a token reaches the store (the first device's registration and a join), then
// the reads the sync start and the bearer header make.
TEST(StoreSecrets, TheDeviceTokenLeavesNoCopyInFreedMemory) {
  const SecretBytes dek = SecretBytes::random(32);
  const SecretBytes master = SecretBytes::random(32);
  using Write = std::function<ClientResult<void>(SyncDb&)>;
  const std::pair<const char*, Write> writers[] = {
      {"registration",
       [](SyncDb& db) { return finalize_init(db, "srv-1", "dev-1", kToken, "srv=", 2000); }},
      {"join",
       [&](SyncDb& db) {
         return finalize_join_with_master_key(db, dek.span(), "srv-1", kToken,
                                              "srv=", master.span());
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    tarnwick_test_support::TempSyncDb temp("vemo-store-secrets");
    auto& db = temp.db();
    ASSERT_TRUE(init_schema(db));
    ASSERT_TRUE(db.run(
        "INSERT INTO vemo_servers (" + std::string(kServerColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"srv-1", "Tarnwick", "https://mail.example", "dev-1", SqlValue::null(), "oak river stone",
         "pub=", SqlValue::null(), "pending_join", SqlValue(std::int64_t{1000}),
         SqlValue(std::int64_t{1000}), SqlValue::null(), SqlValue::null()}));

    bool read_back = false;
    bool listed = false;
    g_freed_with_token = 0;
    g_watching = true;
    {
      const bool written = write(db).has_value();
      auto row = get_server(db, "srv-1");
      read_back =
          written && row && *row && (*row)->device_token && (*row)->device_token->view() == kToken;
      auto rows = list_servers(db);
      listed = rows && rows->size() == 1 && (*rows)[0].device_token &&
               (*rows)[0].device_token->view() == kToken;
      if (read_back) {
        // Handed on as the sync start does: moved, never copied into a plain string.
        const SecretText taken = std::move(*(*row)->device_token);
        read_back = taken.view() == kToken;
      }
    }
    g_watching = false;
    EXPECT_TRUE(read_back);
    EXPECT_TRUE(listed);
    EXPECT_EQ(g_freed_with_token.load(), 0) << "blocks freed holding the token";
  }
}

}  // namespace
}  // namespace vemo_client::store
