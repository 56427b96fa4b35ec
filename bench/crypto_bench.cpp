// Cost of the vault's key derivation and throughput of the mail formats.
// Run each benchmark on its own (--benchmark_filter) to read peak_rss_MiB for that one alone.
//
// BM_DeriveKek (the reference Argon2) runs beside libsodium's Argon2id, the vault's earlier
// derivation.
//
// File encryption side by side: BM_EncryptFile / BM_DecryptFile are the module's own (the
// chunk cipher: HChaCha20 once per file, OpenSSL's ChaCha20-Poly1305 with contexts kept);
// the _Libsodium pair runs the same format chunk by chunk through libsodium's
// XChaCha20-Poly1305, the way files were sealed before; BM_OpenSslIetfChunks is the bare IETF
// cipher over the same chunks, the ceiling for the file format.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "src/vemo/keys.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace {
namespace cc = vemo_client::crypto;
namespace mc = vemo::mail_crypto;
using vemo::mail_crypto::Bytes;
using vemo::mail_crypto::ByteView;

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

// The same derivation through libsodium's Argon2id, which the vault used before (16-byte
// salts only): the cost of an unlock side by side.
void BM_DeriveKek_Libsodium(benchmark::State& state) {
  const Bytes salt(crypto_pwhash_SALTBYTES, 7);
  const std::string_view password = "correct horse battery";
  std::uint8_t kek[32];
  for (auto _ : state) {
    const int status = crypto_pwhash(kek, sizeof kek, password.data(), password.size(), salt.data(),
                                     vemo::keys::kKdfPasses, vemo::keys::kKdfMemoryKib * 1024,
                                     crypto_pwhash_ALG_ARGON2ID13);
    benchmark::DoNotOptimize(status);
  }
  sodium_memzero(kek, sizeof kek);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DeriveKek_Libsodium)->Unit(benchmark::kMillisecond);

// The file format chunk by chunk through libsodium's XChaCha20-Poly1305 (seal_raw and
// open_raw), as the module did before the chunk cipher.
void chunk_nonce(std::uint8_t* nonce, std::uint64_t index) {
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
}

std::size_t chunk_count(std::size_t n) {
  return std::max<std::size_t>(1, (n + mc::kFileChunkPlainSize - 1) / mc::kFileChunkPlainSize);
}

Bytes libsodium_encrypt_file(ByteView key, ByteView plain, ByteView aad) {
  const std::size_t n = plain.size(), chunks = chunk_count(n);
  Bytes out(mc::kFileHeaderSize + n + 16 * chunks);
  out[0] = 0x02;
  std::uint8_t nonce[24];
  randombytes_buf(nonce, 16);
  std::memcpy(out.data() + 1, nonce, 16);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * mc::kFileChunkPlainSize;
    chunk_nonce(nonce, i);
    if (!cc::xchacha::seal_raw(key, ByteView(nonce, 24), mc::file_chunk_aad(aad, i + 1 == chunks),
                               plain.subspan(begin, std::min(mc::kFileChunkPlainSize, n - begin)),
                               out.data() + mc::kFileHeaderSize + i * mc::kFileChunkSize)) {
      return {};
    }
  }
  return out;
}

Bytes libsodium_decrypt_file(ByteView key, ByteView data, ByteView aad) {
  const ByteView area = data.subspan(mc::kFileHeaderSize);
  const std::size_t m = area.size(), chunks = (m + mc::kFileChunkSize - 1) / mc::kFileChunkSize;
  Bytes out(m - 16 * chunks);
  std::uint8_t nonce[24];
  std::memcpy(nonce, data.data() + 1, 16);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * mc::kFileChunkSize;
    chunk_nonce(nonce, i);
    if (!cc::xchacha::open_raw(key, ByteView(nonce, 24), mc::file_chunk_aad(aad, i + 1 == chunks),
                               area.subspan(begin, std::min(mc::kFileChunkSize, m - begin)),
                               out.data() + i * mc::kFileChunkPlainSize)) {
      return {};
    }
  }
  return out;
}

template <typename Encrypt>
void encrypt_file_bench(benchmark::State& state, Encrypt encrypt) {
  const auto key = mc::random_key();
  const Bytes plain = sample(kFileSize);
  for (auto _ : state) {
    auto file = encrypt(key.span(), plain);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

template <typename Decrypt>
void decrypt_file_bench(benchmark::State& state, Decrypt decrypt) {
  const auto key = mc::random_key();
  const Bytes file = *mc::encrypt_file(key.span(), sample(kFileSize), cc::as_bytes("att-1"));
  for (auto _ : state) {
    auto plain = decrypt(key.span(), file);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_EncryptFile(benchmark::State& state) {
  encrypt_file_bench(state, [](ByteView key, ByteView plain) {
    return mc::encrypt_file(key, plain, cc::as_bytes("att-1"));
  });
}
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond);

void BM_EncryptFile_Libsodium(benchmark::State& state) {
  encrypt_file_bench(state, [](ByteView key, ByteView plain) {
    return libsodium_encrypt_file(key, plain, cc::as_bytes("att-1"));
  });
}
BENCHMARK(BM_EncryptFile_Libsodium)->Unit(benchmark::kMillisecond);

void BM_DecryptFile(benchmark::State& state) {
  decrypt_file_bench(state, [](ByteView key, ByteView file) {
    return mc::decrypt_file(key, file, cc::as_bytes("att-1"));
  });
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond);

void BM_DecryptFile_Libsodium(benchmark::State& state) {
  decrypt_file_bench(state, [](ByteView key, ByteView file) {
    return libsodium_decrypt_file(key, file, cc::as_bytes("att-1"));
  });
}
BENCHMARK(BM_DecryptFile_Libsodium)->Unit(benchmark::kMillisecond);

// The bare IETF ChaCha20-Poly1305 of OpenSSL over 64 KiB chunks into a buffer made once: no
// subkey, no output allocation.
void BM_OpenSslIetfChunks(benchmark::State& state) {
  const auto key = mc::random_key();
  const Bytes plain = sample(kFileSize);
  Bytes out(kFileSize + 16 * chunk_count(kFileSize));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t nonce[12] = {};
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) == 1;
  for (auto _ : state) {
    for (std::size_t i = 0, begin = 0; begin < kFileSize; ++i, begin += mc::kFileChunkPlainSize) {
      nonce[11] = static_cast<std::uint8_t>(i);
      const int n = static_cast<int>(std::min(mc::kFileChunkPlainSize, kFileSize - begin));
      std::uint8_t* dst = out.data() + i * mc::kFileChunkSize;
      int len = 0, tail = 0;
      ok = ok && EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx, dst, &len, plain.data() + begin, n) == 1 &&
           EVP_EncryptFinal_ex(ctx, dst + len, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + n) == 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (!ok) state.SkipWithError("OpenSSL ChaCha20-Poly1305 failed");
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenSslIetfChunks)->Unit(benchmark::kMillisecond);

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
