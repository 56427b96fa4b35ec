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
//   BM_EncryptFile_VsPerFile  the two above taken turn about in one loop, "ratio" the
//                             per-file anchor's time over encrypt_file's (the time shown
//                             is a round: both turns)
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

#include "bench/thread_clock.hpp"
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
using tarnwick_bench::thread_seconds;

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

// OpenSSL's ChaCha20-Poly1305 alone over the file's 64 KiB chunks, one round at a time.
// With `fresh`, every round writes into a new output buffer (left uninitialised), as a
// function that hands its output over must: the kernel's cost of fresh pages is in both.
// With `per_file`, every round is also a new file: a random nonce prefix, the subkey it
// gives, and a new context keyed with that subkey.
class OpenSslChunks {
 public:
  OpenSslChunks(std::size_t n, bool fresh, bool per_file)
      : n_(n),
        fresh_(fresh),
        per_file_(per_file),
        key_(mc::random_key()),
        plain_(sample(n)),
        out_size_(n + 16 * ((n + mc::kFileChunkPlainSize - 1) / mc::kFileChunkPlainSize)),
        out_(fresh ? nullptr : new std::uint8_t[out_size_]),
        cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)),
        ctx_(EVP_CIPHER_CTX_new()) {
    if (!fresh_) std::memset(out_.get(), 0, out_size_);
    ok_ = EVP_EncryptInit_ex2(ctx_, cipher_, key_.data(), nonce_, nullptr) == 1;
  }
  OpenSslChunks(const OpenSslChunks&) = delete;
  OpenSslChunks& operator=(const OpenSslChunks&) = delete;
  ~OpenSslChunks() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  // One round: every chunk sealed into the output. False once anything failed.
  bool round() {
    if (fresh_) out_.reset(new std::uint8_t[out_size_]);
    if (per_file_) {
      randombytes_buf(prefix_, sizeof prefix_);
      ok_ = ok_ && crypto_core_hchacha20(subkey_, prefix_, key_.data(), nullptr) == 0;
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = EVP_CIPHER_CTX_new();
      ok_ = ok_ && ctx_ != nullptr &&
            EVP_EncryptInit_ex2(ctx_, cipher_, subkey_, nonce_, nullptr) == 1;
    }
    static constexpr std::uint8_t kAad[] = {'a', 't', 't', '-', '1', 0, 0};
    for (std::size_t i = 0, begin = 0; begin < n_; ++i, begin += mc::kFileChunkPlainSize) {
      for (int b = 0; b < 8; ++b) nonce_[4 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
      const int len = static_cast<int>(std::min(mc::kFileChunkPlainSize, n_ - begin));
      std::uint8_t* dst = out_.get() + i * mc::kFileChunkSize;
      int written = 0, tail = 0, unused = 0;
      ok_ = ok_ && EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce_, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &unused, kAad, sizeof kAad) == 1 &&
            EVP_EncryptUpdate(ctx_, dst, &written, plain_.data() + begin, len) == 1 &&
            EVP_EncryptFinal_ex(ctx_, dst + written, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, dst + len) == 1;
    }
    benchmark::DoNotOptimize(out_.get());
    benchmark::ClobberMemory();
    // Handed over and dropped within the round, as the file encrypt_file returns is: what
    // runs between two rounds finds the allocator as a caller of either would.
    if (fresh_) out_.reset();
    return ok_;
  }

 private:
  const std::size_t n_;
  const bool fresh_;
  const bool per_file_;
  const mc::SecretBytes key_;
  const Bytes plain_;
  const std::size_t out_size_;
  std::unique_ptr<std::uint8_t[]> out_;
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  std::uint8_t nonce_[12] = {};
  std::uint8_t prefix_[16] = {};
  std::uint8_t subkey_[32] = {};
  bool ok_ = false;
};

void openssl_chunks(benchmark::State& st, bool fresh, bool per_file = false) {
  OpenSslChunks anchor(plain_size(st), fresh, per_file);
  bool ok = true;
  for (auto _ : st) ok = anchor.round();
  if (!ok) st.SkipWithError("OpenSSL ChaCha20-Poly1305 failed");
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

// encrypt_file and the per-file anchor taken turn about in every round (which goes first
// alternating), each timed on its own clock, so both see the machine at the same moment:
// "ratio" is the anchor's total over encrypt_file's, which two separate runs cannot give
// on a busy machine. A turn is as many files as make about 256 KiB, so that the clock's own
// cost (a system call) stays out of the small sizes' figure.
void BM_EncryptFile_VsPerFile(benchmark::State& st) {
  const auto key = mc::random_key();
  const Bytes plain = sample(plain_size(st));
  const std::size_t files = std::max<std::size_t>(1, (std::size_t{256} << 10) / plain.size());
  OpenSslChunks anchor(plain_size(st), true, true);
  double ours = 0;
  double theirs = 0;
  bool anchor_first = false;
  auto encrypt_turn = [&] {
    bool ok = true;
    for (std::size_t f = 0; f < files; ++f) {
      auto file = mc::encrypt_file(key.span(), plain, cc::as_bytes("att-1"));
      ok = ok && file.has_value();
      if (file) benchmark::DoNotOptimize(file->data());
    }
    return ok;
  };
  auto anchor_turn = [&] {
    bool ok = true;
    for (std::size_t f = 0; f < files; ++f) ok = anchor.round() && ok;
    return ok;
  };
  for (auto _ : st) {
    anchor_first = !anchor_first;
    const double start = thread_seconds();
    const bool first_ok = anchor_first ? anchor_turn() : encrypt_turn();
    const double middle = thread_seconds();
    const bool second_ok = anchor_first ? encrypt_turn() : anchor_turn();
    const double end = thread_seconds();
    (anchor_first ? theirs : ours) += middle - start;
    (anchor_first ? ours : theirs) += end - middle;
    if (!first_ok || !second_ok) {
      st.SkipWithError("an encryption failed");
      return;
    }
  }
  st.counters["ratio"] = ours > 0 ? theirs / ours : 0;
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
FILE_SIZES(BM_EncryptFile_VsPerFile)->MinTime(1);  // enough rounds at 64 MiB for a steady ratio
FILE_SIZES(BM_SealAttachment);
FILE_SIZES(BM_SealIntoBuffer);
FILE_SIZES(BM_DecryptFile);

}  // namespace

BENCHMARK_MAIN();
