// Cost of signing one of the interface's requests: with the cached signing key (every call
// but the first after an unlock), and the first call after an unlock, which reads the current
// server and opens the device private key from a real store, then derives the key.
#include <benchmark/benchmark.h>

#include <string>

#include "src/vemo/signing.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/store.hpp"

namespace {
namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;
using vemo::AppError;
using vemo::AppResult;
using vemo::SigningIdentity;
using vemo_sync_core::SqlValue;

// A joined server row and its sealed device private key in a fresh on-disk store.
struct Store {
  tarnwick_test_support::TempSyncDb temp{"vemo-signing-bench"};
  vemo_client::SecretBytes dek = vemo_client::SecretBytes::random(32);
  cc::DeviceKeyPair device = cc::generate_device_keypair();
  cc::DeviceKeyPair server = cc::generate_device_keypair();

  Store() {
    auto& db = temp.db();
    if (!store::init_schema(db)) std::abort();
    auto row = db.run(
        "INSERT INTO vemo_servers (" + std::string(store::kServerColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"srv-1", "Tarnwick", "https://mail.example", "dev-1", "token", "oak river stone",
         cc::b64_encode(device.public_key), cc::b64_encode(server.public_key), "joined",
         SqlValue(std::int64_t{1}), SqlValue(std::int64_t{1}), SqlValue::null(), SqlValue::null()});
    if (!row || !store::upsert_secret(db, dek.span(), "srv-1", store::SecretName::DevicePrivateKey,
                                      device.private_key.span())) {
      std::abort();
    }
  }

  // What the first signed request reads: the current server and its device private key.
  AppResult<SigningIdentity> identity() {
    auto servers = store::list_servers(temp.db());
    if (!servers || servers->empty()) return vemo::app_fail(AppError::database("no server"));
    const auto& current = servers->front();
    auto secret =
        store::get_secret(temp.db(), dek.span(), current.id, store::SecretName::DevicePrivateKey);
    if (!secret || !*secret) return vemo::app_fail(AppError::database("no key"));
    return SigningIdentity{*current.device_id, *current.server_public_key_b64, std::move(**secret)};
  }
};

const std::string kBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const vemo::signing::Request kRequest{"GET", "/mail", "page=1&perPage=20&pinned=false", kBodyHash};

void BM_SignCachedKey(benchmark::State& state) {
  Store s;
  vemo::SigningKeySlot slot;
  auto identity = [&] { return s.identity(); };
  if (!vemo::sign_request(slot, identity, kRequest)) std::abort();
  for (auto _ : state) {
    auto header = vemo::sign_request(slot, identity, kRequest);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_SignCachedKey)->Unit(benchmark::kMicrosecond);

void BM_SignFirstAfterUnlock(benchmark::State& state) {
  Store s;
  vemo::SigningKeySlot slot;
  auto identity = [&] { return s.identity(); };
  for (auto _ : state) {
    slot.clear();  // what a lock leaves behind
    auto header = vemo::sign_request(slot, identity, kRequest);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_SignFirstAfterUnlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
