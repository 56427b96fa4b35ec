// The "keys" rows that work over this device's identity on the current server: request
// signing, the bearer headers, mail key setup and recovery, agent session approval.
#include <string>
#include <vector>

#include "src/lib/command_rows.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/key_commands.hpp"

namespace app_lib {

// The recovery grants: {version, wrapped_key} objects, other members ignored.
template <>
struct ArgReader<std::vector<vemo::mail_commands::VersionGrant>> {
  // Must stay above the first use of Arg<Grants>, since an explicit specialization has to be
  // declared before anything would instantiate the general template. Reading stops at the first
  // bad grant and returns no partial list: with {version: 1, wrapped_key: "a"} followed by
  // {version: 2}, the first is stored, the second yields "grant missing required key wrapped_key",
  // and the stored one is dropped with the vector.
  static std::expected<std::vector<vemo::mail_commands::VersionGrant>, std::string> read(
      const nlohmann::json& v) {
    // A JSON null is refused here like any other non-array, whereas an empty array passes and
    // gives an empty vector.
    if (!v.is_array()) return std::unexpected(detail::expected_but("an array of grants", v));
    std::vector<vemo::mail_commands::VersionGrant> out;
    out.reserve(v.size());
    for (const auto& g : v) {
      if (!g.is_object()) return std::unexpected(detail::expected_but("a grant object", g));
      // The lookup uses find because g is const: operator[] on a const JSON object requires the
      // key to exist.
      auto version = g.find("version");
      if (version == g.end()) return std::unexpected("grant missing required key version");
      // The number goes through the shared uint32 reader, so a grant's version follows the same
      // rules as a plain argument of that type; only the prefix is added to its error.
      auto n = ArgReader<std::uint32_t>::read(*version);
      if (!n) return std::unexpected("grant version: " + n.error());
      auto wrapped = g.find("wrapped_key");
      if (wrapped == g.end()) return std::unexpected("grant missing required key wrapped_key");
      auto w = ArgReader<std::string>::read(*wrapped);
      if (!w) return std::unexpected("grant wrapped_key: " + w.error());
      out.push_back({*n, std::move(*w)});
    }
    return out;
  }
};

namespace rows {
// The qualified definition below needs an earlier declaration inside namespace rows. rows::keys()
// relies on a matching declaration of its own, so a change of name or parameters must be made in
// both places.
std::vector<CommandEntry> keys_identity();
}  // namespace rows

// rows::keys() calls this and moves the entries to the end of its own list.
std::vector<CommandEntry> rows::keys_identity() {
  using vemo::AppState;
  using Grants = std::vector<vemo::mail_commands::VersionGrant>;
  return {
      sync_command(
          "mail_prepare_setup",
          [](AppState& state) { return vemo::mail_commands::mail_prepare_setup(state); },
          State<AppState>{}),
      sync_command(
          "mail_recover",
          [](AppState& state, const vemo_sync_core::SecretText& phrase, const Grants& grants) {
            return vemo::mail_commands::mail_recover(state, phrase.view(), grants);
          },
          State<AppState>{}, Arg<vemo_sync_core::SecretText>{"phrase"},
          Arg<Grants>{"recovery_grants"}),
      sync_command(
          "vemo_session_approval",
          [](AppState& state) { return vemo::agents::vemo_session_approval(state); },
          State<AppState>{}),
      sync_command(
          "vemo_sign_request",
          [](AppState& state, const std::string& method, const std::string& path,
             const std::string& query, const std::string& body_sha256) {
            // Nothing is normalised on the way: the four strings reach vemo_sign_request just as
            // the interface sent them.
            return vemo::commands::vemo_sign_request(state, method, path, query, body_sha256);
          },
          State<AppState>{}, Arg<std::string>{"method"}, Arg<std::string>{"path"},
          Arg<std::string>{"query"}, Arg<std::string>{"body_sha256"}),
      // Answers while the vault is locked: the device token is a plain column.
      sync_command(
          "vemo_device_bearer",
          [](AppState& state) { return vemo::devices::vemo_device_bearer(state); },
          State<AppState>{}),
      sync_command(
          "vemo_pending_bearer",
          [](AppState& state) { return vemo::devices::vemo_pending_bearer(state); },
          State<AppState>{}),
  };
}

}  // namespace app_lib
