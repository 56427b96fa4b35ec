// Cost of the vault's key derivation and throughput of the mail formats.
// Run each benchmark on its own (--benchmark_filter) to read peak_rss_MiB for that one alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "src/vemo/keys.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {
namespace cc = vemo_client::crypto;
using vemo::mail_crypto::Bytes;

constexpr std::size_t kFileSize = 25 * 1000 * 1000;

double peak_rss_mib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

Bytes sample(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return b;
}

void BM_DeriveKek(benchmark::State& state) {
  const Bytes salt(16, 7);
  for (auto _ : state) {
    auto kek = vemo::keys::derive_kek(cc::as_bytes("correct horse battery"), salt);
    benchmark::DoNotOptimize(kek);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DeriveKek)->Unit(benchmark::kMillisecond);

void BM_EncryptFile(benchmark::State& state) {
  const auto key = vemo::mail_crypto::random_key();
  const Bytes plain = sample(kFileSize);
  for (auto _ : state) {
    auto file = vemo::mail_crypto::encrypt_file(key.span(), plain, cc::as_bytes("att-1"));
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond);

void BM_DecryptFile(benchmark::State& state) {
  const auto key = vemo::mail_crypto::random_key();
  const Bytes file =
      *vemo::mail_crypto::encrypt_file(key.span(), sample(kFileSize), cc::as_bytes("att-1"));
  for (auto _ : state) {
    auto plain = vemo::mail_crypto::decrypt_file(key.span(), file, cc::as_bytes("att-1"));
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond);

void BM_UnwrapKey(benchmark::State& state) {
  const auto pair = cc::generate_device_keypair();
  const auto key = vemo::mail_crypto::random_key();
  const std::string wrapped = *vemo::mail_crypto::wrap_key(key.span(), pair.public_key);
  for (auto _ : state) {
    auto opened = vemo::mail_crypto::unwrap_key(wrapped, pair.private_key.span());
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnwrapKey);

void BM_DecryptField(benchmark::State& state) {
  const auto key = vemo::mail_crypto::random_key();
  const std::string field = *vemo::mail_crypto::encrypt_field(key.span(), std::string(200, 's'),
                                                              "row", "message_subject");
  for (auto _ : state) {
    auto text = vemo::mail_crypto::decrypt_field(key.span(), field, "row", "message_subject");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptField);

}  // namespace

BENCHMARK_MAIN();
