// The interface's decryption batch and the unlock-time secret read, on a real state: a
// 100-item mail_decrypt with four sealed fields per item (one row key per item; the argument
// is the plain size of every field), and a data
// key copy followed by opening one server secret.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/vemo/app_state.hpp"
#include "src/vemo/mail_commands.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/store.hpp"

namespace {

using vemo::SecretBytes;
namespace mail_crypto = vemo::mail_crypto;

struct Fixture {
  tarnwick_test_support::TempDir dir{"vemo-bench"};
  std::unique_ptr<vemo::AppState> state;

  Fixture() {
    auto s = vemo::init(dir / "data");
    if (!s) std::abort();
    state = std::move(*s);
    state->install_keys(SecretBytes::random(32), SecretBytes::random(32));
  }
};

// With mail key version 1 installed.
struct MailFixture : Fixture {
  SecretBytes mail_private = SecretBytes::random(32);
  vemo_client::crypto::Key32 mail_public =
      *vemo_client::crypto::ecdh::public_key_from_private(mail_private.span());

  MailFixture() {
    vemo::MailKeyMap keys;
    keys.emplace(1, mail_private.clone());
    vemo::mail_commands::set_mail_keys(*state, std::move(keys));
  }
};

const char* const kColumns[] = {"message_subject", "message_body", "message_text", "message_quote"};

// 100 items of four sealed fields, each of `size` plain bytes, for the mail key.
std::vector<vemo::mail_commands::DecryptItem> decrypt_items(std::size_t size,
                                                            mail_crypto::ByteView mail_public) {
  const std::string body(size, 'b');
  std::vector<vemo::mail_commands::DecryptItem> items;
  for (int i = 0; i < 100; ++i) {
    vemo::mail_commands::DecryptItem item;
    item.row_id = "message-" + std::to_string(i);
    auto row_key = mail_crypto::random_key();
    auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail_public);
    for (const char* column : kColumns) {
      item.fields.emplace_back(
          column, *vemo::sealed_field::seal(row_key.span(), wrapped, 1, body, item.row_id, column));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// One mail_decrypt of the items; false when it did not open them.
bool decrypt_once(vemo::AppState& state,
                  const std::vector<vemo::mail_commands::DecryptItem>& items) {
  auto answer = vemo::mail_commands::mail_decrypt(state, items);
  if (!answer || answer->size() != items.size() || (*answer)[0].is_null()) return false;
  benchmark::DoNotOptimize(answer);
  return true;
}

void BM_MailDecrypt100Items4Fields(benchmark::State& st) {
  MailFixture f;
  // Every field of the given plain size.
  const auto items = decrypt_items(static_cast<std::size_t>(st.range(0)), f.mail_public);
  for (auto _ : st) {
    if (!decrypt_once(*f.state, items)) {
      st.SkipWithError("decrypt failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_MailDecrypt100Items4Fields)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

// What the floor below opens: per item the wrapped row key's bytes, the key HKDF makes of its
// X25519 result (made beforehand), and each field's associated data and decoded body.
class FloorItems {
 public:
  FloorItems(std::size_t size, const SecretBytes& mail_private) : mail_private_(mail_private) {
    const auto mail_public =
        *vemo_client::crypto::ecdh::public_key_from_private(mail_private.span());
    const std::string body(size, 'b');
    std::size_t longest = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string row_id = "message-" + std::to_string(i);
      auto row_key = mail_crypto::random_key();
      const std::string wrapped = *mail_crypto::wrap_key(row_key.span(), mail_public);
      Item item{*vemo_client::crypto::b64_decode(wrapped), {}, {}};
      item.wrap_key = *vemo_client::crypto::ecdh::shared_secret_32(
          mail_private.span(), mail_crypto::ByteView(item.wrapped).subspan(1, 32));
      for (const char* column : kColumns) {
        const auto sealed = vemo::sealed_field::parse_bytes(
            *vemo::sealed_field::seal(row_key.span(), wrapped, 1, body, row_id, column));
        const auto field = sealed->field_body();
        item.fields.push_back({row_id + std::string(1, '\0') + column,
                               mail_crypto::Bytes(field.begin(), field.end())});
        longest = std::max(longest, field.size());
      }
      items_.push_back(std::move(item));
    }
    plain_.resize(longest);
  }
  ~FloorItems() {
    sodium_memzero(shared_, sizeof shared_);
    sodium_memzero(row_key_, sizeof row_key_);
  }

  // The libsodium calls alone, once over every item; false when one did not open.
  bool open_once() {
    for (const auto& item : items_) {
      const std::uint8_t* box = item.wrapped.data() + 1;
      bool ok = crypto_scalarmult(shared_, mail_private_.data(), box) == 0 &&
                crypto_aead_xchacha20poly1305_ietf_decrypt(row_key_, nullptr, nullptr, box + 56, 48,
                                                           nullptr, 0, box + 32,
                                                           item.wrap_key.data()) == 0;
      for (const auto& f : item.fields) {
        ok = ok && crypto_aead_xchacha20poly1305_ietf_decrypt(
                       plain_.data(), nullptr, nullptr, f.body.data() + 24, f.body.size() - 24,
                       reinterpret_cast<const std::uint8_t*>(f.aad.data()), f.aad.size(),
                       f.body.data(), row_key_) == 0;
      }
      if (!ok) return false;
      benchmark::DoNotOptimize(shared_);
      benchmark::DoNotOptimize(plain_.data());
    }
    return true;
  }

 private:
  struct Open {
    std::string aad;
    mail_crypto::Bytes body;  // nonce ‖ ciphertext ‖ tag
  };
  struct Item {
    mail_crypto::Bytes wrapped;  // the 105 bytes
    SecretBytes wrap_key;        // what HKDF makes of the X25519 result
    std::vector<Open> fields;
  };
  const SecretBytes& mail_private_;
  std::vector<Item> items_;
  std::vector<std::uint8_t> plain_;
  std::uint8_t shared_[32] = {};
  std::uint8_t row_key_[32] = {};
};

// The floor of BM_MailDecrypt100Items4Fields, in the same run: the libsodium calls that no
// opening of these items can do without, alone, with every derived key made beforehand: per
// item one X25519 of the mail key and the item's one-time public key, the wrapped row key's
// XChaCha20-Poly1305 open, and the four fields' opens under the row key. The decryption
// ratio is BM_MailDecrypt100Items4Fields / BM_MailDecrypt100Items4Fields_Floor at each size.
void BM_MailDecrypt100Items4Fields_Floor(benchmark::State& st) {
  if (sodium_init() < 0) std::abort();
  auto mail_private = SecretBytes::random(32);
  FloorItems floor(static_cast<std::size_t>(st.range(0)), mail_private);
  for (auto _ : st) {
    if (!floor.open_once()) {
      st.SkipWithError("floor open failed");
      return;
    }
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_MailDecrypt100Items4Fields_Floor)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

// The thread's processor time, in seconds: what a benchmark's own steps cost, whatever else
// the machine runs meanwhile.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two above taken turn about in every iteration, so that both see the same machine at
// the same moment, each timed by the thread's processor time: "ratio" is mail_decrypt's
// total over the floor's, the figure the two separate benchmarks give when the machine is
// quiet.
void BM_MailDecrypt100Items4Fields_VsFloor(benchmark::State& st) {
  MailFixture f;
  const auto size = static_cast<std::size_t>(st.range(0));
  const auto items = decrypt_items(size, f.mail_public);
  FloorItems floor(size, f.mail_private);
  double decrypt_time = 0;
  double floor_time = 0;
  for (auto _ : st) {
    const double start = thread_seconds();
    const bool decrypted = decrypt_once(*f.state, items);
    const double middle = thread_seconds();
    const bool floored = floor.open_once();
    decrypt_time += middle - start;
    floor_time += thread_seconds() - middle;
    if (!decrypted || !floored) {
      st.SkipWithError("an open failed");
      return;
    }
  }
  st.counters["ratio"] = floor_time > 0 ? decrypt_time / floor_time : 0;
}
BENCHMARK(BM_MailDecrypt100Items4Fields_VsFloor)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

void BM_RequireDekAndOpenSecret(benchmark::State& st) {
  Fixture f;
  auto dek = *f.state->require_dek();
  auto device_key = SecretBytes::random(32);
  if (!vemo_client::store::upsert_secret(*f.state->db, dek.span(), "server-1",
                                         vemo_client::store::SecretName::DevicePrivateKey,
                                         device_key.span())) {
    std::abort();
  }
  for (auto _ : st) {
    auto copy = f.state->require_dek();
    auto secret = vemo_client::store::get_secret(*f.state->db, copy->span(), "server-1",
                                                 vemo_client::store::SecretName::DevicePrivateKey);
    if (!secret || !*secret) {
      st.SkipWithError("secret did not open");
      break;
    }
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_RequireDekAndOpenSecret)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
