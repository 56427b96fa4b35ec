/*
 * Finds the server this device currently works with and assembles its identity there.
 * device_identity builds on current_server and reports each missing piece as a registration error,
 * while delete_unfinished_servers works on the tables directly and does not depend on rows being
 * readable.
 */
#include "src/vemo/server_identity.hpp"

#include <algorithm>
#include <utility>

namespace vemo::commands {

using vemo_client::store::RegistrationStatus;
using vemo_client::store::SecretName;
using vemo_client::store::VemoServerRow;

AppResult<std::optional<VemoServerRow>> current_server(AppState& state) {
  auto servers = vemo_client::store::list_servers(*state.db);
  if (!servers) return app_fail(AppError::from_client(servers.error()));
  if (servers->empty()) return std::optional<VemoServerRow>();
  // The sort must be stable for equal times to keep their listing order: with created_at values 5,
  // 9, 9 the third row is taken.
  std::stable_sort(
      servers->begin(), servers->end(),
      [](const VemoServerRow& a, const VemoServerRow& b) { return a.created_at < b.created_at; });
  return std::optional<VemoServerRow>(std::move(servers->back()));
}

AppResult<DeviceIdentity> device_identity(AppState& state) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  auto server = current_server(state);
  if (!server) return app_fail(std::move(server.error()));
  // The outer result is known to hold a value here, so *server is the optional inside it; an empty
  // one is reported like an unfinished registration.
  if (!*server || (*server)->registration_status != RegistrationStatus::Joined) {
    return app_fail(AppError::not_registered("no registered server"));
  }
  auto& row = **server;
  if (!row.device_id || !row.server_public_key_b64) {
    return app_fail(AppError::not_registered("server registration incomplete"));
  }
  auto key =
      vemo_client::store::get_secret(*state.db, dek->span(), row.id, SecretName::DevicePrivateKey);
  if (!key) return app_fail(AppError::from_client(key.error()));
  if (!*key) return app_fail(AppError::not_registered("device private key missing"));
  return DeviceIdentity{std::move(*row.device_id), std::move(*row.server_public_key_b64),
                        std::move(**key)};
}

AppResult<void> delete_unfinished_servers(AppState& state) {
  auto r =
      state.db->with_transaction([](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
        // Secrets go first because the subquery finds their servers through the rows that the
        // second statement deletes. IS NOT also matches a NULL status, which a plain inequality
        // would pass over.
        auto secrets = tx.run(
            "DELETE FROM vemo_server_secrets WHERE server_id IN "
            "(SELECT id FROM vemo_servers WHERE registration_status IS NOT 'joined')",
            {});
        if (!secrets) return std::unexpected(std::move(secrets.error()));
        auto rows =
            tx.run("DELETE FROM vemo_servers WHERE registration_status IS NOT 'joined'", {});
        if (!rows) return std::unexpected(std::move(rows.error()));
        return {};
      });
  if (!r) return app_fail(AppError::from_sync(r.error()));
  return {};
}

}  // namespace vemo::commands
