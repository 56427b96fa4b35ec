// Enrolment costs: an unlock (Argon2id and opening the vault; the key derivation alone is the
// baseline), an approval with ten opened mail keys, and the re-sealing of 1,000 stored secrets
// that a data-key swap does inside its transaction.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "src/lib/app_handle.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/enrolment_commands.hpp"
#include "src/vemo/keys.hpp"
#include "src/vemo/vault_commands.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/flows.hpp"
#include "vemo-client/src/store.hpp"

namespace {
namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;
using vemo_client::SecretBytes;

constexpr std::string_view kPassword = "bench master password";

// Unlike assert, this still evaluates its argument when NDEBUG is set, so the setup calls and
// timed commands wrapped in it run in each build. A failure ends the program instead of being
// timed as if it were work.
void check(bool ok) {
  if (!ok) std::abort();
}

// A data directory with a vault and a state over it, unlocked.
struct Vault {
  // Declared first because state and app are built from its path. Members are destroyed in reverse
  // order, so the directory also outlives both.
  tarnwick_test_support::TempDir dir{"vemo-enrolment-bench"};
  std::unique_ptr<vemo::AppState> state = std::move(vemo::init(dir.path()).value());
  app_lib::AppHandle app{app_lib::AppPaths{dir.path(), dir.path()}, nullptr, nullptr};

  // Runs after the members are initialised, and sets the same password that BM_VemoUnlock later
  // passes.
  Vault() { check(vemo::commands::vemo_setup_password(*state, kPassword).has_value()); }
};

void BM_DeriveKek(benchmark::State& st) {
  Vault v;
  // Fetched before the loop, so the timing holds the derivation alone.
  const auto salt = vemo::keys::load_or_create_salt(v.dir.path()).value();
  for (auto _ : st) {
    auto kek = vemo::keys::derive_kek(cc::as_bytes(kPassword), salt);
    benchmark::DoNotOptimize(kek);
  }
}
BENCHMARK(BM_DeriveKek)->Unit(benchmark::kMillisecond);

void BM_VemoUnlock(benchmark::State& st) {
  Vault v;
  for (auto _ : st) {
    // Nothing locks the vault between passes, so from the second pass on this unlocks a state that
    // has already been unlocked.
    check(vemo::commands::vemo_unlock(v.app, *v.state, kPassword).has_value());
  }
}
BENCHMARK(BM_VemoUnlock)->Unit(benchmark::kMillisecond);

void BM_PrepareApproval10MailKeys(benchmark::State& st) {
  Vault v;
  const auto server = cc::generate_device_keypair();
  auto init = vemo::commands::vemo_init_prepare(*v.state, "https://mail.example").value();
  // Needs the server_id that the prepare step returned, so the two calls cannot be swapped.
  check(vemo::commands::vemo_init_finalize(v.app, *v.state, init["server_id"].get<std::string>(),
                                           "dev-1", "token-1", cc::b64_encode(server.public_key))
            .has_value());
  {
    // The enclosing braces release the mutex before the timed loop calls vemo_prepare_approval on
    // the same state.
    std::lock_guard lock(v.state->mail_keys_mu);
    for (std::uint32_t version = 1; version <= 10; ++version) {
      v.state->mail_keys[version] = SecretBytes::random(32);
    }
  }
  const std::string joiner = cc::b64_encode(cc::generate_device_keypair().public_key);
  for (auto _ : st) {
    auto approval = vemo::devices::vemo_prepare_approval(*v.state, joiner);
    check(approval.has_value());
    benchmark::DoNotOptimize(approval);
  }
}
BENCHMARK(BM_PrepareApproval10MailKeys)->Unit(benchmark::kMicrosecond);

void BM_ReencryptAllSecrets(benchmark::State& st) {
  Vault v;
  SecretBytes from = SecretBytes::random(32);
  SecretBytes to = SecretBytes::random(32);
  const auto secrets = static_cast<int>(st.range(0));
  const SecretBytes value = SecretBytes::random(32);
  for (int i = 0; i < secrets; ++i) {
    // Each server id takes three secret names: i = 0, 1, 2 give srv-0 with names 0, 1, 2, and i =
    // 999 gives srv-333 with name 0. No pair repeats, so no upsert replaces an earlier row and the
    // count compared in the loop below holds.
    check(store::upsert_secret(*v.state->db, from.span(), "srv-" + std::to_string(i / 3),
                               static_cast<store::SecretName>(i % 3), value.span())
              .has_value());
  }
  for (auto _ : st) {
    auto r = v.state->db->with_transaction(
        [&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
          auto moved =
              vemo_client::flows::reencrypt_secrets_after_dek_swap(tx, from.span(), to.span());
          // A pass that moves fewer rows than were stored would look faster than it is, so a wrong
          // count becomes an error and the check after the transaction aborts.
          if (!moved || moved->resealed != static_cast<std::size_t>(secrets)) {
            return std::unexpected(vemo_sync_core::SyncError::database("re-sealing failed"));
          }
          return {};
        });
    check(r.has_value());
    std::swap(from, to);  // the next pass moves them back: the same work every time
  }
  // Counts secrets rather than passes, so the reported rate is secrets per second.
  st.SetItemsProcessed(st.iterations() * secrets);
}
BENCHMARK(BM_ReencryptAllSecrets)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
