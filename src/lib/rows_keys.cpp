// The "keys" family: loading and forgetting the mail keys and opening sealed values for
// the interface (this file), and request signing, bearer headers, mail key setup and
// recovery and agent session approval (rows_keys_identity.cpp; the two bodies' headers
// each declare their own grant type, so they live in separate translation units).
#include <string>
#include <vector>

#include "src/lib/command_rows.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/mail_commands.hpp"

namespace app_lib {

// The grant and decrypt-item arrays, read strictly: a member of the wrong shape is the
// argument's failure (named by the member), and the command does not run.
template <>
struct ArgReader<std::vector<vemo::mail_grants::VersionGrant>> {
  static std::expected<std::vector<vemo::mail_grants::VersionGrant>, std::string> read(
      const nlohmann::json& v) {
    auto parsed = vemo::mail_commands::parse_grants(v);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
  }
};
template <>
struct ArgReader<std::vector<vemo::mail_commands::DecryptItem>> {
  static std::expected<std::vector<vemo::mail_commands::DecryptItem>, std::string> read(
      const nlohmann::json& v) {
    auto parsed = vemo::mail_commands::parse_decrypt_items(v);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
  }
};

namespace rows {
// The rows over the device identity (rows_keys_identity.cpp).
std::vector<CommandEntry> keys_identity();
}  // namespace rows

std::vector<CommandEntry> rows::keys() {
  using vemo::AppState;
  using Grants = std::vector<vemo::mail_grants::VersionGrant>;
  using Items = std::vector<vemo::mail_commands::DecryptItem>;
  namespace mc = vemo::mail_commands;
  std::vector<CommandEntry> out = {
      // The loads answer the number of keys now loaded (0 tells the interface the keys are
      // missing). The handle is taken for the key-change job, which the state's hook runs.
      sync_command(
          "mail_load_keys",
          [](const AppHandle&, AppState& state, const Grants& grants) {
            return mc::mail_load_keys(state, grants);
          },
          App{}, State<AppState>{}, Arg<Grants>{"grants"}),
      sync_command(
          "mail_load_stored_keys",
          [](const AppHandle&, AppState& state) { return mc::mail_load_stored_keys(state); }, App{},
          State<AppState>{}),
      sync_command(
          "mail_forget_stored_keys",
          [](AppState& state) { return mc::mail_forget_stored_keys(state); }, State<AppState>{}),
      sync_command(
          "mail_decrypt",
          [](AppState& state, const Items& items) { return mc::mail_decrypt(state, items); },
          State<AppState>{}, Arg<Items>{"items"}),
  };
  auto identity = keys_identity();
  out.insert(out.end(), std::make_move_iterator(identity.begin()),
             std::make_move_iterator(identity.end()));
  return out;
}

}  // namespace app_lib
