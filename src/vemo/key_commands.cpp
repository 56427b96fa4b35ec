#include "src/vemo/key_commands.hpp"

#if __has_include("src/vemo/server_identity.hpp")

#include <mutex>
#include <utility>

#include "src/vemo/bearer.hpp"
#include "src/vemo/server_identity.hpp"
#include "src/vemo/session_approval.hpp"
#include "src/vemo/signing.hpp"
#include "vemo-client/src/flows.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo {
namespace {

namespace store = vemo_client::store;

// The application state's signing-key slot as the signing flow sees it. A lock between
// reading the identity and caching the key is caught through the vault itself: a key stored
// after the data key is gone is taken out again and the call answers Locked. (Lock empties
// the data key before the signing key, so either lock's own clear or this check removes it.)
class StateSigningCache final : public SigningKeyCache {
 public:
  explicit StateSigningCache(AppState& state) : state_(state) {}

  std::optional<std::string> sign(const signing::Request& request) const override {
    std::lock_guard lock(state_.signing_key_mu);
    if (!state_.signing_key) return std::nullopt;
    return signing::authorization_header(state_.signing_key->key.span(),
                                         state_.signing_key->device_id, request);
  }
  std::uint64_t generation() const override { return 0; }
  bool store_if_generation(SigningKey key, std::uint64_t) override {
    std::optional<SigningKey> old;  // wiped once the lock is released
    {
      std::lock_guard lock(state_.signing_key_mu);
      old = std::move(state_.signing_key);
      state_.signing_key = std::move(key);
    }
    if (state_.unlocked()) return true;
    std::lock_guard lock(state_.signing_key_mu);
    old = std::move(state_.signing_key);
    state_.signing_key.reset();
    return false;
  }

 private:
  AppState& state_;
};

// This device's id and 32-byte X25519 private key on the current server.
AppResult<commands::DeviceIdentity> device_key(AppState& state) {
  auto identity = commands::device_identity(state);
  if (!identity) return app_fail(std::move(identity.error()));
  if (identity->device_private_key.size() != 32) {
    return app_fail(AppError::crypto("device private key must be 32 bytes"));
  }
  return identity;
}

}  // namespace

namespace commands {

AppResult<nlohmann::ordered_json> vemo_sign_request(AppState& state, std::string_view method,
                                                    std::string_view path, std::string_view query,
                                                    std::string_view body_sha256) {
  StateSigningCache cache(state);
  auto header = sign_request(cache,
                             [&]() -> AppResult<SigningIdentity> {
                               auto identity = device_identity(state);
                               if (!identity) return app_fail(std::move(identity.error()));
                               return SigningIdentity{std::move(identity->device_id),
                                                      std::move(identity->server_public_key_b64),
                                                      std::move(identity->device_private_key)};
                             },
                             {method, path, query, body_sha256});
  if (!header) return app_fail(std::move(header.error()));
  return std::move(*header);
}

}  // namespace commands

namespace devices {

AppResult<nlohmann::ordered_json> vemo_device_bearer(AppState& state) {
  auto current = commands::current_server(state);
  if (!current) return app_fail(std::move(current.error()));
  return device_bearer(*current);
}

AppResult<nlohmann::ordered_json> vemo_pending_bearer(AppState& state) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  auto current = commands::current_server(state);
  if (!current) return app_fail(std::move(current.error()));
  return pending_bearer(*state.db, dek->span(), *current);
}

}  // namespace devices

namespace agents {

AppResult<nlohmann::ordered_json> vemo_session_approval(AppState& state) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  auto current = commands::current_server(state);
  if (!current) return app_fail(std::move(current.error()));
  std::optional<ApprovalServer> server;
  if (*current) {
    server = ApprovalServer{(*current)->registration_status == store::RegistrationStatus::Joined,
                            (*current)->server_public_key_b64};
  }
  // The data key sealed for the server, with the current server's stored key pair.
  auto encrypt_dek = [&]() -> AppResult<std::string> {
    auto sealed =
        vemo_client::flows::encrypt_dek_for_server(*state.db, dek->span(), (*current)->id);
    if (!sealed) return app_fail(AppError::from_client(sealed.error()));
    return std::move(*sealed);
  };
  // The mail keys' mutex is taken before the database's (the sealing reads the store).
  std::lock_guard lock(state.mail_keys_mu);
  return session_approval(server, state.mail_keys, encrypt_dek);
}

}  // namespace agents

namespace mail_commands {

AppResult<nlohmann::ordered_json> mail_prepare_setup(AppState& state) {
  auto identity = device_key(state);
  if (!identity) return app_fail(std::move(identity.error()));
  return mail_prepare_setup(identity->device_id, identity->device_private_key.span());
}

AppResult<nlohmann::ordered_json> mail_recover(AppState& state, std::string_view phrase,
                                               std::span<const VersionGrant> recovery_grants) {
  auto identity = device_key(state);
  if (!identity) return app_fail(std::move(identity.error()));
  return mail_recover(identity->device_private_key.span(), phrase, recovery_grants);
}

}  // namespace mail_commands

}  // namespace vemo

#endif
