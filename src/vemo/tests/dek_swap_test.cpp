// Crash safety of the data-key swap a joining device makes: the join is cut short after each
// durable step, by a crash (a forked child that _exits there) or by an injected I/O failure,
// and a fresh state is unlocked afterwards. The swap must finish, every secret must open
// under the adopted key and nothing may be lost. A secret that opens under neither key is left
// as it is, with a warning, and the swap still finishes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/diagnostics/diag_logger.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/enrolment_commands.hpp"
#include "src/vemo/keys.hpp"
#include "src/vemo/vault_commands.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/server_lifecycle.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;
namespace cc = vemo_client::crypto;
namespace store = vemo_client::store;
using app_lib::Reply;
using nlohmann::json;

constexpr std::string_view kPassword = "joiner password";

// A joining device with a pending join and the approved answer for it, made with keys of an
// owner device and a server that exist only here.
struct PendingJoin {
  explicit PendingJoin(const fs::path& data_dir) : dir(data_dir) {
    auto state = std::shared_ptr<AppState>(init(dir).value());
    EXPECT_TRUE(commands::vemo_setup_password(*state, kPassword));
    // A value that is no secret, first in table order: it must not hide the secrets behind it.
    EXPECT_TRUE(state->db->run(
        "INSERT INTO vemo_server_secrets VALUES ('orphan', 'note', 'not a blob', 1)", {}));
    auto join = devices::vemo_join_prepare(*state, "https://mail.example").value();
    server_id = join["server_id"];
    EXPECT_TRUE(devices::vemo_join_store_pending(*state, server_id, "device-b", "pending-b"));
    old_dek = state->require_dek().value();
    device_private = std::move(**store::get_secret(*state->db, old_dek.span(), server_id,
                                                   store::SecretName::DevicePrivateKey));

    const std::string device_public = join["device_public_key"];
    const auto owner = cc::generate_device_keypair();
    const auto server = cc::generate_device_keypair();
    owner_public = cc::b64_encode(owner.public_key);
    server_public = cc::b64_encode(server.public_key);
    encrypted_master_key = cc::ecdh::encrypt_master_key_for_device(master.span(), device_public,
                                                                   owner.private_key.span())
                               .value();
    encrypted_content_dek = cc::ecdh::encrypt_master_key_for_device(
                                content_dek.span(), device_public, owner.private_key.span())
                                .value();
    auto token_key =
        cc::ecdh::shared_secret_32(server.private_key.span(), *cc::b64_decode(device_public));
    encrypted_device_token = cc::b64_encode(
        cc::xchacha::xchacha20_encrypt(token_key->span(), cc::as_bytes("token-b")).value());
  }

  json finalize_args() const {
    return {{"server_id", server_id},
            {"encrypted_device_token", encrypted_device_token},
            {"server_public_key", server_public},
            {"encrypted_master_key", encrypted_master_key},
            {"main_device_public_key", owner_public},
            {"encrypted_content_dek", encrypted_content_dek}};
  }

  AppResult<void> finalize(const app_lib::AppHandle& app, AppState& state) const {
    return devices::vemo_join_finalize(app, state, server_id, encrypted_device_token, server_public,
                                       encrypted_master_key, owner_public, encrypted_content_dek);
  }

  // A state over the directory, unlocked the plain way (no swap completion).
  std::unique_ptr<AppState> plain_unlocked_state() const {
    auto state = init(dir).value();
    auto opened = keys::unlock(dir, kPassword).value();
    state->install_keys(std::move(opened.dek), std::move(opened.kek));
    return state;
  }

  fs::path dir;
  std::string server_id;
  SecretBytes old_dek;
  SecretBytes device_private;
  SecretBytes master = SecretBytes::random(32);
  SecretBytes content_dek = SecretBytes::random(32);
  std::string owner_public, server_public;
  std::string encrypted_master_key, encrypted_content_dek, encrypted_device_token;
};

// Every blob secret of the store and whether it opens under `dek`.
std::map<std::string, bool> opens_under(AppState& state, const SecretBytes& dek) {
  auto rows = state.db->query_all_values(
      "SELECT server_id || '/' || key, encrypted_value FROM vemo_server_secrets "
      "WHERE typeof(encrypted_value) = 'blob'",
      {});
  std::map<std::string, bool> out;
  for (const auto& row : *rows) {
    out[*row[0].as_text()] = cc::aes256gcm_decrypt(dek.span(), *row[1].as_blob()).has_value();
  }
  return out;
}

// Where the join is cut short: the name of the vault's durable step, and whether the cut is
// a crash or an I/O failure that the join reports.
struct Cut {
  std::string step;
  bool crash;
  bool locks_on_failure;  // a failure inside the completion locks the application
};

class DekSwapCrashTest : public ::testing::TestWithParam<Cut> {};

TEST_P(DekSwapCrashTest, TheNextUnlockFinishesTheSwapAndLosesNothing) {
  const Cut cut = GetParam();
  app_lib::TestHost host;
  const PendingJoin join(*host.app().app_data_dir());

  if (cut.crash) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      keys::testing::set_fault_hook([&](std::string_view step) {
        if (step == cut.step) ::_exit(0);
        return false;
      });
      auto state = join.plain_unlocked_state();
      app_lib::AppHandle no_shell(app_lib::AppPaths{join.dir, join.dir}, nullptr, nullptr);
      auto r = join.finalize(no_shell, *state);
      ::_exit(r ? 3 : 4);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the join never reached " << cut.step;
  } else {
    auto state = join.plain_unlocked_state();
    keys::testing::set_fault_hook([&](std::string_view step) { return step == cut.step; });
    auto r = join.finalize(host.app(), *state);
    keys::testing::set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(state->unlocked(), !cut.locks_on_failure);
  }

  // A fresh start: the unlock finishes the swap.
  auto fresh = std::shared_ptr<AppState>(init(join.dir).value());
  host.app().manage(fresh);
  Reply r = host.invoke("vemo_unlock", {{"password", kPassword}}).get();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_TRUE(fresh->require_dek()->equals(join.content_dek.span()));
  EXPECT_FALSE(fs::exists(join.dir / keys::kNextWrappedDekFile));
  for (const auto& [name, opens] : opens_under(*fresh, join.content_dek)) {
    EXPECT_TRUE(opens) << name << " after a cut at " << cut.step;
  }
  EXPECT_TRUE((*store::get_secret(*fresh->db, join.content_dek.span(), join.server_id,
                                  store::SecretName::DevicePrivateKey))
                  ->equals(join.device_private.span()));

  // The join itself can be repeated to its end, and the vault opens as usual afterwards.
  r = host.invoke("vemo_join_finalize", join.finalize_args()).get();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(opens_under(*fresh, join.content_dek),
            (std::map<std::string, bool>{{join.server_id + "/device_private_key", true},
                                         {join.server_id + "/master_key", true}}));
  EXPECT_TRUE((*store::get_secret(*fresh->db, join.content_dek.span(), join.server_id,
                                  store::SecretName::MasterKey))
                  ->equals(join.master.span()));
  ASSERT_EQ(host.invoke("vemo_lock", json::object()).get().kind, Reply::Kind::Json);
  r = host.invoke("vemo_unlock", {{"password", kPassword}}).get();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_TRUE(fresh->require_dek()->equals(join.content_dek.span()));
  EXPECT_EQ(host.invoke("vemo_status", json::object()).get().value["server"]["registration_status"],
            "joined");
}

INSTANTIATE_TEST_SUITE_P(
    EveryDurableStep, DekSwapCrashTest,
    ::testing::Values(
        // The next key is on disk; nothing else has changed.
        Cut{"wrapped_dek_master.next.bin:renamed", true, false},
        Cut{"wrapped_dek_master.next.bin:renamed", false, false},
        // The secrets are committed under the next key; the canary is not yet replaced.
        Cut{"canary.enc:written", true, true}, Cut{"canary.enc:written", false, true},
        // The canary is under the next key; the old wrapped key is still in place.
        Cut{"canary.enc:renamed", true, true}, Cut{"canary.enc:renamed", false, true},
        // The next key has replaced the wrapped key; the directory is not yet flushed.
        Cut{"wrapped_dek_master.bin:renamed", true, true},
        Cut{"wrapped_dek_master.bin:renamed", false, true}),
    [](const auto& info) {
      std::string name = info.param.step;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name + (info.param.crash ? "_crash" : "_failure");
    });

// The diagnostics lines of `event`.
std::vector<json> logged(std::string_view event) {
  std::vector<json> out;
  std::istringstream lines(diagnostics::installed_logger()->log().read_all());
  for (std::string line; std::getline(lines, line);) {
    json v = json::parse(line, nullptr, false);
    if (v.is_object() && v.value("event", "") == event) out.push_back(std::move(v));
  }
  return out;
}

TEST(DekSwapTest, ASecretUnderNeitherKeyIsSkippedWithAWarningAndTheSwapFinishes) {
  // The diagnostics log lives in a host of its own that outlives each case's host.
  app_lib::TestHost log_host;
  ASSERT_TRUE(diagnostics::init(log_host.app()));
  // The join's own completion, and an unlock that finds the swap pending (the join was cut
  // short once the next key was on disk).
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "unlock with a swap pending" : "join");
    app_lib::TestHost host;
    const std::size_t warned_before = logged("dek_swap.secret_skipped").size();
    const PendingJoin join(*host.app().app_data_dir());
    const std::vector<std::uint8_t> junk(44, 1);
    {
      auto state = join.plain_unlocked_state();
      ASSERT_TRUE(
          state->db->run("INSERT INTO vemo_server_secrets VALUES ('orphan-1', 'junk', ?, 1)",
                         {vemo_sync_core::SqlValue(junk)}));
      if (pending) {
        keys::testing::set_fault_hook(
            [](std::string_view step) { return step == "wrapped_dek_master.next.bin:renamed"; });
        auto cut = join.finalize(host.app(), *state);
        keys::testing::set_fault_hook(nullptr);
        ASSERT_FALSE(cut);
        ASSERT_TRUE(fs::exists(join.dir / keys::kNextWrappedDekFile));
      }
    }
    auto state = std::shared_ptr<AppState>(init(join.dir).value());
    host.app().manage(state);
    Reply r = host.invoke("vemo_unlock", {{"password", kPassword}}).get();
    ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
    if (!pending) {
      r = host.invoke("vemo_join_finalize", join.finalize_args()).get();
      ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
    }

    // Unlocked under the adopted key, the swap finished, every readable secret moved.
    EXPECT_TRUE(state->unlocked());
    EXPECT_TRUE(state->require_dek()->equals(join.content_dek.span()));
    EXPECT_FALSE(fs::exists(join.dir / keys::kNextWrappedDekFile));
    auto moved = opens_under(*state, join.content_dek);
    EXPECT_FALSE(moved["orphan-1/junk"]);
    moved.erase("orphan-1/junk");
    EXPECT_FALSE(moved.empty());
    for (const auto& [name, opens] : moved) EXPECT_TRUE(opens) << name;
    // The damaged value is kept as it was.
    auto kept = state->db->query_one_values(
        "SELECT encrypted_value FROM vemo_server_secrets WHERE key = 'junk'", {});
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(*(**kept)[0].as_blob(), junk);

    // One warning, naming the server (its id's bytes in hex: "orphan-1") and the kind.
    const auto warned = logged("dek_swap.secret_skipped");
    ASSERT_EQ(warned.size(), warned_before + 1);
    const json& line = warned.back();
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["table"], "vemo_server_secrets");
    EXPECT_EQ(line["code"], "junk");
    EXPECT_EQ(line["phase"], "6f727068616e2d31");

    // Lock and unlock as usual afterwards.
    ASSERT_EQ(host.invoke("vemo_lock", json::object()).get().kind, Reply::Kind::Json);
    r = host.invoke("vemo_unlock", {{"password", kPassword}}).get();
    ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
    EXPECT_TRUE(state->require_dek()->equals(join.content_dek.span()));
  }
}

TEST(DekSwapTest, AContentKeyEqualToTheCurrentOneSwapsNothing) {
  app_lib::TestHost host;
  PendingJoin join(*host.app().app_data_dir());
  auto state = join.plain_unlocked_state();
  // The owner sent this device's own key.
  const auto owner = cc::generate_device_keypair();
  join.owner_public = cc::b64_encode(owner.public_key);
  const std::string device_public =
      cc::b64_encode(cc::ecdh::public_key_from_private(join.device_private.span()).value());
  join.encrypted_content_dek = cc::ecdh::encrypt_master_key_for_device(
                                   join.old_dek.span(), device_public, owner.private_key.span())
                                   .value();
  join.encrypted_master_key = cc::ecdh::encrypt_master_key_for_device(
                                  join.master.span(), device_public, owner.private_key.span())
                                  .value();
  ASSERT_TRUE(join.finalize(host.app(), *state));
  EXPECT_FALSE(fs::exists(join.dir / keys::kNextWrappedDekFile));
  EXPECT_TRUE(state->require_dek()->equals(join.old_dek.span()));
}

}  // namespace
}  // namespace vemo
