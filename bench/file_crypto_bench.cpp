// File encryption (the version-2 file format: 64 KiB chunks of XChaCha20-Poly1305) at 1 and
// 64 KiB and 1, 16 and 64 MiB beside its anchor in the same run: OpenSSL's ChaCha20-Poly1305 alone
// over the same 64 KiB chunks into a buffer made once. Ratios are anchor time / our time (1.0: the
// library's speed).
//
//   BM_Anchor_OpenSslChunks   EVP ChaCha20-Poly1305, one context, a nonce per chunk
//   BM_Anchor_OpenSslChunksFreshOutput  the same into a new (uninitialised) buffer each
//                             round: the anchor of the functions that hand a new file over
//   BM_Anchor_PerFile         the least the libraries must do for each new file on top of
//                             that: a fresh 16-byte nonce prefix from libsodium's random
//                             source, its HChaCha20 subkey, and a context keyed with it
//   BM_EncryptFile            mail_crypto::encrypt_file, which returns the file
//   BM_SealAttachment         an attachment sealed whole (fields, key wrap and content)
//   BM_SealIntoBuffer         the attachment content sealed into the caller's buffer, as the
//                             seal command writes it into its reply
//   BM_DecryptFile            mail_crypto::decrypt_file, for comparison
// The argument is the plain size in KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/vemo/local_mail/attachments.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {
namespace cc = vemo_client::crypto;
namespace mc = vemo::mail_crypto;
namespace attachments = vemo::local_mail::attachments;
using mc::Bytes;
using mc::ByteView;

std::size_t plain_size(const benchmark::State& st) {
  return static_cast<std::size_t>(st.range(0)) << 10;
}

Bytes sample(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return b;
}

void done(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * plain_size(st)));
}

// With `fresh`, every round writes into a new output buffer (left uninitialised), as a
// function that hands its output over must: the kernel's cost of fresh pages is in both.
// With `per_file`, every round is also a new file: a random nonce prefix, the subkey it
// gives, and a new context keyed with that subkey.
void openssl_chunks(benchmark::State& st, bool fresh, bool per_file = false) {
  const std::size_t n = plain_size(st);
  const auto key = mc::random_key();
  const Bytes plain = sample(n);
  const std::size_t chunks = (n + mc::kFileChunkPlainSize - 1) / mc::kFileChunkPlainSize;
  const std::size_t out_size = n + 16 * chunks;
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[out_size]);
  if (!fresh) std::memset(out.get(), 0, out_size);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t nonce[12] = {};
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) == 1;
  const std::uint8_t aad[] = {'a', 't', 't', '-', '1', 0, 0};
  std::uint8_t prefix[16] = {};
  std::uint8_t subkey[32] = {};
  for (auto _ : st) {
    if (fresh) {
      out.reset();
      out.reset(new std::uint8_t[out_size]);
    }
    if (per_file) {
      randombytes_buf(prefix, sizeof prefix);
      ok = ok && crypto_core_hchacha20(subkey, prefix, key.data(), nullptr) == 0;
      EVP_CIPHER_CTX_free(ctx);
      ctx = EVP_CIPHER_CTX_new();
      ok = ok && ctx != nullptr && EVP_EncryptInit_ex2(ctx, cipher, subkey, nonce, nullptr) == 1;
    }
    for (std::size_t i = 0, begin = 0; begin < n; ++i, begin += mc::kFileChunkPlainSize) {
      for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
      const int len = static_cast<int>(std::min(mc::kFileChunkPlainSize, n - begin));
      std::uint8_t* dst = out.get() + i * mc::kFileChunkSize;
      int written = 0, tail = 0, unused = 0;
      ok = ok && EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &unused, aad, sizeof aad) == 1 &&
           EVP_EncryptUpdate(ctx, dst, &written, plain.data() + begin, len) == 1 &&
           EVP_EncryptFinal_ex(ctx, dst + written, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + len) == 1;
    }
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  if (!ok) st.SkipWithError("OpenSSL ChaCha20-Poly1305 failed");
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  done(st);
}

void BM_Anchor_OpenSslChunks(benchmark::State& st) { openssl_chunks(st, false); }
void BM_Anchor_OpenSslChunksFreshOutput(benchmark::State& st) { openssl_chunks(st, true); }
void BM_Anchor_PerFile(benchmark::State& st) { openssl_chunks(st, true, true); }

void BM_EncryptFile(benchmark::State& st) {
  const auto key = mc::random_key();
  const Bytes plain = sample(plain_size(st));
  for (auto _ : st) {
    auto file = mc::encrypt_file(key.span(), plain, cc::as_bytes("att-1"));
    if (!file) std::abort();
    benchmark::DoNotOptimize(file->data());
  }
  done(st);
}

void BM_SealAttachment(benchmark::State& st) {
  const vemo::local_mail::testing::MailKeyring ring{{1}};
  const auto keys = ring.opened({1});
  const Bytes plain = sample(plain_size(st));
  for (auto _ : st) {
    auto sealed = attachments::seal_attachment_as(keys, "att-1", plain, "big.bin");
    if (!sealed || !*sealed) std::abort();
    benchmark::DoNotOptimize((*sealed)->content.data());
  }
  done(st);
}

void BM_SealIntoBuffer(benchmark::State& st) {
  const vemo::local_mail::testing::MailKeyring ring{{1}};
  const auto keys = ring.opened({1});
  const Bytes plain = sample(plain_size(st));
  auto plan = attachments::plan_seal(keys, "att-1", plain.size(), "big.bin");
  if (!plan || !*plan) std::abort();
  Bytes out(attachments::sealed_size(plain.size()));
  for (auto _ : st) {
    if (!attachments::seal_content_into(**plan, plain, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  done(st);
}

void BM_DecryptFile(benchmark::State& st) {
  const auto key = mc::random_key();
  const Bytes file = *mc::encrypt_file(key.span(), sample(plain_size(st)), cc::as_bytes("att-1"));
  for (auto _ : st) {
    auto plain = mc::decrypt_file(key.span(), file, cc::as_bytes("att-1"));
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  done(st);
}

#define FILE_SIZES(b)                                                             \
  BENCHMARK(b)->Arg(1)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->Unit( \
      benchmark::kMicrosecond)
FILE_SIZES(BM_Anchor_OpenSslChunks);
FILE_SIZES(BM_Anchor_OpenSslChunksFreshOutput);
FILE_SIZES(BM_Anchor_PerFile);
FILE_SIZES(BM_EncryptFile);
FILE_SIZES(BM_SealAttachment);
FILE_SIZES(BM_SealIntoBuffer);
FILE_SIZES(BM_DecryptFile);

}  // namespace

BENCHMARK_MAIN();
