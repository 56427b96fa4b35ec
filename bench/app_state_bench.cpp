// The interface's decryption batch and the unlock-time secret read, on a real state: a
// 100-item mail_decrypt with four sealed fields per item (one row key per item; the argument
// is the plain size of every field), and a data
// key copy followed by opening one server secret.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

void BM_MailDecrypt100Items4Fields(benchmark::State& st) {
  Fixture f;
  auto mail_private = SecretBytes::random(32);
  const auto mail_public = *vemo_client::crypto::ecdh::public_key_from_private(mail_private.span());
  vemo::MailKeyMap keys;
  keys.emplace(1, mail_private.clone());
  vemo::mail_commands::set_mail_keys(*f.state, std::move(keys));

  const char* columns[] = {"message_subject", "message_body", "message_text", "message_quote"};
  // Every field of the given plain size.
  const std::string body(static_cast<std::size_t>(st.range(0)), 'b');
  std::vector<vemo::mail_commands::DecryptItem> items;
  for (int i = 0; i < 100; ++i) {
    vemo::mail_commands::DecryptItem item;
    item.row_id = "message-" + std::to_string(i);
    auto row_key = mail_crypto::random_key();
    auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail_public);
    for (const char* column : columns) {
      item.fields.emplace_back(
          column, *vemo::sealed_field::seal(row_key.span(), wrapped, 1, body, item.row_id, column));
    }
    items.push_back(std::move(item));
  }
  for (auto _ : st) {
    auto answer = vemo::mail_commands::mail_decrypt(*f.state, items);
    if (!answer || answer->size() != 100 || (*answer)[0].is_null()) {
      st.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_MailDecrypt100Items4Fields)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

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
