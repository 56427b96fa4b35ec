// The vault, lock and unlock, registration, join and approval commands.
#include <optional>
#include <string>

#include "src/lib/command_rows.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/enrolment_commands.hpp"
#include "src/vemo/vault_commands.hpp"

namespace app_lib {

// The arguments after each handler name where its parameters come from, in the same order: for
// vemo_unlock, App{}, State<AppState>{} and Secret{"password"} fill app, state and password. Keep
// both orders in step when editing. Two neighbouring Text entries have the same type, so swapping
// them still compiles and silently binds each value to the wrong parameter.
std::vector<CommandEntry> rows::enrolment() {
  using vemo::AppState;
  using Text = Arg<std::string>;
  using vemo_sync_core::SecretText;
  using Secret = Arg<SecretText>;  // read into a zeroing buffer
  namespace commands = vemo::commands;
  namespace devices = vemo::devices;
  // The braces form an initializer list, whose elements are const, so every entry is copied into
  // the returned vector. A CommandEntry must therefore stay copyable.
  return {
      // Vault, lock and unlock.
      sync_command("vemo_status", commands::vemo_status, State<AppState>{}),
      sync_command(
          "vemo_setup_password",
          [](AppState& state, const SecretText& password) {
            // The lambda takes the password by const reference and hands on its view(), so this
            // adapter keeps the text in the zeroing buffer and makes no string of its own.
            return commands::vemo_setup_password(state, password.view());
          },
          State<AppState>{}, Secret{"password"}),
      sync_command(
          "vemo_unlock",
          [](const AppHandle& app, AppState& state, const SecretText& password) {
            return commands::vemo_unlock(app, state, password.view());
          },
          App{}, State<AppState>{}, Secret{"password"}),
      sync_command("vemo_lock", commands::vemo_lock, App{}, State<AppState>{}),
      task_command(
          "vemo_device_unlock",
          [](const AppHandle&, AppState& state) { return commands::vemo_device_unlock(state); },
          App{}, State<AppState>{}),
      sync_command("vemo_device_unlock_enable", commands::vemo_device_unlock_enable,
                   State<AppState>{}),
      sync_command("vemo_device_unlock_disable", commands::vemo_device_unlock_disable,
                   State<AppState>{}),

      // Owner registration.
      sync_command(
          "vemo_init_prepare",
          [](AppState& state, std::string server_url) {
            return commands::vemo_init_prepare(state, server_url);
          },
          State<AppState>{}, Text{"server_url"}),
      sync_command(
          "vemo_init_finalize",
          [](const AppHandle& app, AppState& state, std::string server_id, std::string device_id,
             const SecretText& device_token, std::string server_public_key) {
            // Of the four values sent by the interface, only device_token is read as a Secret; the
            // ids and the public key are ordinary strings. Changing its entry to Text would take
            // the token out of the zeroing buffer.
            return commands::vemo_init_finalize(app, state, server_id, device_id,
                                                device_token.view(), server_public_key);
          },
          App{}, State<AppState>{}, Text{"server_id"}, Text{"device_id"}, Secret{"device_token"},
          Text{"server_public_key"}),
      sync_command("vemo_set_owner_created", commands::vemo_set_owner_created, State<AppState>{}),

      // Device join and approval.
      sync_command(
          "vemo_join_prepare",
          [](AppState& state, std::string server_url) {
            return devices::vemo_join_prepare(state, server_url);
          },
          State<AppState>{}, Text{"server_url"}),
      sync_command(
          "vemo_join_store_pending",
          [](AppState& state, std::string server_id, std::string device_id,
             const SecretText& pending_token) {
            return devices::vemo_join_store_pending(state, server_id, device_id,
                                                    pending_token.view());
          },
          State<AppState>{}, Text{"server_id"}, Text{"device_id"}, Secret{"pending_token"}),
      sync_command(
          "vemo_join_finalize",
          [](const AppHandle& app, AppState& state, std::string server_id,
             std::string encrypted_device_token, std::string server_public_key,
             std::string encrypted_master_key, std::string main_device_public_key,
             std::optional<std::string> encrypted_content_dek) {
            // Built by hand so that absence is kept: an empty optional stays nullopt, while a
            // present but empty string still arrives as a present value of length 0.
            std::optional<std::string_view> content_dek;
            // This view borrows from the lambda's own by-value parameter, which lives until the
            // lambda returns. It is valid for the whole call below, but not for anything that
            // keeps it afterwards.
            if (encrypted_content_dek) content_dek = *encrypted_content_dek;
            // Five strings in a row share one type, so the lambda's parameters, this call and the
            // Text entries below must agree on their order by hand; the compiler can't catch a
            // swap.
            return devices::vemo_join_finalize(app, state, server_id, encrypted_device_token,
                                               server_public_key, encrypted_master_key,
                                               main_device_public_key, content_dek);
          },
          App{}, State<AppState>{}, Text{"server_id"}, Text{"encrypted_device_token"},
          Text{"server_public_key"}, Text{"encrypted_master_key"}, Text{"main_device_public_key"},
          Arg<std::optional<std::string>>{"encrypted_content_dek"}),
      sync_command(
          "vemo_prepare_approval",
          [](AppState& state, std::string device_public_key) {
            return devices::vemo_prepare_approval(state, device_public_key);
          },
          State<AppState>{}, Text{"device_public_key"}),
  };
}

}  // namespace app_lib
