// Unlocking as the interface sees it: "vemo_unlock" sent through the shell (main thread,
// router, the application state set up as at start) until its answer arrives, beside its
// anchor in the same run, libsodium's crypto_pwhash alone at the vault's cost on the vault's
// own salt. The unlock ratio is BM_UnlockAnswered / BM_Pwhash_Libsodium.
//
// BM_UnlockAnswered/0 opens a vault with no server; /1 a vault whose joined server makes the
// unlock start sync (against a closed port on 127.0.0.1, so the supervisor backs off).
// BM_DeriveKek runs the vault's derivation alone for a 16-byte salt (the vault's own) and a
// 24-byte one (another client's, through the reference Argon2).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/keys.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {
namespace cc = vemo_client::crypto;
namespace keys = vemo::keys;

constexpr std::string_view kPassword = "bench master password";

void check(bool ok) {
  if (!ok) std::abort();
}

// The shell with the program's command table, set up as at start, and a vault.
struct Shell {
  app_lib::TestHost host;
  std::shared_ptr<vemo::AppState> state;

  explicit Shell(bool joined_server) {
    std::expected<void, std::string> setup;
    host.on_main_thread([&] {
      app_lib::register_shell_state(host.app());
      setup = app_lib::run_setup(host.app());
    });
    check(setup.has_value());
    state = host.app().state<vemo::AppState>();
    check(state != nullptr);
    check(ok(call("vemo_setup_password", {{"password", kPassword}})));
    if (joined_server) {
      const auto init = call("vemo_init_prepare", {{"server_url", "http://127.0.0.1:9"}});
      check(ok(init));
      const auto server = cc::generate_device_keypair();
      check(ok(
          call("vemo_init_finalize", {{"server_id", init.value["server_id"]},
                                      {"device_id", "dev-1"},
                                      {"device_token", "token-1"},
                                      {"server_public_key", cc::b64_encode(server.public_key)}})));
    }
  }

  static bool ok(const app_lib::Reply& r) { return r.kind != app_lib::Reply::Kind::Failure; }

  app_lib::Reply call(const std::string& command, nlohmann::json args) {
    return host.invoke(command, std::move(args)).get();
  }
};

void BM_UnlockAnswered(benchmark::State& st) {
  Shell shell(st.range(0) != 0);
  for (auto _ : st) {
    st.PauseTiming();
    check(Shell::ok(shell.call("vemo_lock", nlohmann::json::object())));
    st.ResumeTiming();
    const auto reply = shell.call("vemo_unlock", {{"password", kPassword}});
    if (!Shell::ok(reply)) {
      st.SkipWithError(reply.error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_UnlockAnswered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: libsodium's Argon2id at the vault's cost, on a vault's salt.
void BM_Pwhash_Libsodium(benchmark::State& st) {
  check(sodium_init() >= 0);
  Shell shell(false);
  const auto salt = keys::load_or_create_salt(shell.state->data_dir).value();
  check(salt.size() == crypto_pwhash_SALTBYTES);
  std::uint8_t kek[32];
  for (auto _ : st) {
    check(crypto_pwhash(kek, sizeof kek, kPassword.data(), kPassword.size(), salt.data(),
                        keys::kKdfPasses, keys::kKdfMemoryKib * 1024,
                        crypto_pwhash_ALG_ARGON2ID13) == 0);
    benchmark::DoNotOptimize(kek);
  }
  sodium_memzero(kek, sizeof kek);
}
BENCHMARK(BM_Pwhash_Libsodium)->Unit(benchmark::kMillisecond)->UseRealTime();

// The vault's derivation alone; the argument is the salt's length.
void BM_DeriveKek(benchmark::State& st) {
  const keys::Bytes salt(static_cast<std::size_t>(st.range(0)), 7);
  for (auto _ : st) {
    auto kek = keys::derive_kek(cc::as_bytes(kPassword), salt);
    check(kek.has_value());
    benchmark::DoNotOptimize(kek);
  }
}
BENCHMARK(BM_DeriveKek)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
