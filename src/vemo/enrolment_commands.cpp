/*
 * Turns the steps of registering, joining and approving into calls on the client library over the
 * state's database, and that library's failures into AppErrors. Both prepare commands hand out a
 * server_id that the later steps take back, so the steps are tied together by the stored server
 * row and not by anything kept in memory here. The two finalize commands end alike: the row is
 * stored, the cached signing key is dropped, and only then does sync start. Joining can also
 * replace the state's DEK, with begin ahead of the row's update and complete after it.
 */
#include "src/vemo/enrolment_commands.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "src/vemo/dek_swap.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/server_identity.hpp"
#include "src/vemo/sync_commands.hpp"
#include "src/vemo/vault_commands.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/flows.hpp"
#include "vemo-client/src/server_lifecycle.hpp"

namespace vemo {
namespace {

namespace store = vemo_client::store;
namespace flows = vemo_client::flows;
namespace cc = vemo_client::crypto;

// Takes the whole result so that one helper serves different value types. It reads the error
// without a check, so callers test for failure first.
template <class T>
std::unexpected<AppError> client_fail(const vemo_client::ClientResult<T>& r) {
  return app_fail(AppError::from_client(r.error()));
}

// The cached entry holds a device id beside a key built from the stored server identity.
// Finalizing changes what is stored, so an older entry would sign with outdated values; once it is
// emptied, the next signing request builds it again.
void forget_signing_key(AppState& state) {
  std::lock_guard lock(state.signing_key_mu);
  state.signing_key.reset();
}

}  // namespace

namespace commands {

AppResult<nlohmann::ordered_json> vemo_init_prepare(AppState& state, std::string_view server_url) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  // Comes after the DEK check, so a call refused as locked deletes nothing, and before
  // init_prepare, whose new row is itself still unfinished.
  if (auto r = delete_unfinished_servers(state); !r) return app_fail(std::move(r.error()));
  auto prepared = flows::init_prepare(*state.db, dek->span(), kServerName, server_url);
  if (!prepared) return client_fail(prepared);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["server_id"] = std::move(prepared->server_id);
  answer["device_public_key"] = std::move(prepared->device_public_key);
  answer["identifier"] = std::move(prepared->identifier);
  answer["canary"] = std::move(prepared->canary);
  return answer;
}

AppResult<void> vemo_init_finalize(const app_lib::AppHandle& app, AppState& state,
                                   std::string_view server_id, std::string_view device_id,
                                   std::string_view device_token,
                                   std::string_view server_public_key) {
  if (auto r =
          flows::init_finalize(*state.db, server_id, device_id, device_token, server_public_key);
      !r) {
    return client_fail(r);
  }
  // Must follow the stored row: cleared earlier, a signing request in between could cache a key
  // from the old values again.
  forget_signing_key(state);
  sync_commands::start_sync(app, state);
  return {};
}

AppResult<void> vemo_set_owner_created(AppState& state) {
  if (auto r = store::set_local_value(*state.db, kOwnerCreatedKey, "1", store::unix_millis_now());
      !r) {
    return client_fail(r);
  }
  return {};
}

}  // namespace commands

namespace devices {

AppResult<nlohmann::ordered_json> vemo_join_prepare(AppState& state, std::string_view server_url) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  if (auto r = commands::delete_unfinished_servers(state); !r) {
    return app_fail(std::move(r.error()));
  }
  // Unlike init_prepare, this flow yields no canary, so the answer has three fields.
  auto prepared = flows::join_prepare(*state.db, dek->span(), kServerName, server_url);
  if (!prepared) return client_fail(prepared);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["server_id"] = std::move(prepared->server_id);
  answer["device_public_key"] = std::move(prepared->device_public_key);
  answer["identifier"] = std::move(prepared->identifier);
  return answer;
}

AppResult<void> vemo_join_store_pending(AppState& state, std::string_view server_id,
                                        std::string_view device_id,
                                        std::string_view pending_token) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  if (auto r =
          flows::join_store_pending(*state.db, dek->span(), server_id, device_id, pending_token);
      !r) {
    return client_fail(r);
  }
  return {};
}

AppResult<void> vemo_join_finalize(const app_lib::AppHandle& app, AppState& state,
                                   std::string_view server_id,
                                   std::string_view encrypted_device_token,
                                   std::string_view server_public_key,
                                   std::string_view encrypted_master_key,
                                   std::string_view main_device_public_key,
                                   std::optional<std::string_view> encrypted_content_dek) {
  // Held to the end, sync start included, so no unlock completes a swap meanwhile.
  std::unique_lock permit(state.dek_swap_lock);
  // Read only once the permit is held: complete replaces the state's DEK under the same permit, so
  // a key read earlier could already be the old one.
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));

  // Everything that can be refused without touching anything is refused first: a swap once
  // begun is not undone.
  if (auto k = flows::check_public_key(server_public_key, "server public key"); !k) {
    return client_fail(k);
  }
  if (auto k = flows::check_public_key(main_device_public_key, "sender public key"); !k) {
    return client_fail(k);
  }
  // The result wraps an optional: the first test catches a failed read, the second an id with no
  // row.
  auto row = store::get_server(*state.db, server_id);
  if (!row) return client_fail(row);
  if (!*row) return app_fail(AppError::invalid_input(std::string(store::kUnknownServer)));

  // Stays empty when no content DEK was sent or when it equals the state's DEK; either way both
  // begin and complete are skipped. It is filled only when the keys differ, and then it marks that
  // a swap has begun and must be completed below.
  std::optional<SecretBytes> content_dek;
  if (encrypted_content_dek) {
    // The stored secrets are still sealed under the old DEK at this point, so that key opens the
    // device's private key.
    auto key =
        store::get_secret(*state.db, dek->span(), server_id, store::SecretName::DevicePrivateKey);
    if (!key) return client_fail(key);
    if (!*key) return app_fail(AppError::not_registered("device private key missing"));
    if ((*key)->size() != cc::kKeySize) {
      return app_fail(AppError::crypto("device private key invalid length"));
    }
    auto opened = cc::ecdh::decrypt_master_key_from_device(*encrypted_content_dek,
                                                           main_device_public_key, (*key)->span());
    if (!opened) return client_fail(opened);
    // The size test comes first, so equals is asked only about a DEK of full length; any other
    // length counts as different.
    if (dek->size() != cc::kKeySize || !dek->equals(opened->span())) {
      // Records the next DEK on disk before the join is stored, so a crash from here on leaves a
      // swap the next unlock can finish. The key is moved out only after begin has read it.
      if (auto r = dek_swap::begin(state, permit, *opened); !r) return r;
      content_dek = std::move(*opened);
    }
  }

  // Still uses the old DEK, even when a swap has begun: complete later moves every stored secret,
  // including those written here, to the next one. The empty last argument leaves the content DEK
  // out of this flow, since the swap is handled here.
  if (auto r = flows::join_finalize(*state.db, dek->span(), server_id, encrypted_device_token,
                                    server_public_key, encrypted_master_key, main_device_public_key,
                                    std::nullopt);
      !r) {
    return client_fail(r);
  }
  forget_signing_key(state);

  if (content_dek) {
    if (auto r = dek_swap::complete(state, permit, *content_dek); !r) {
      // The secrets may already be under the content DEK while the state holds the old one:
      // nothing may be sealed with it. Locked, the next unlock finishes the swap.
      state.sync_service.stop(commands::emitter_of(app));
      // Locking comes after sync has stopped, and the caller still receives the swap's own error.
      state.lock();
      return r;
    }
  }
  // Reached only when no swap was due or the swap has completed.
  sync_commands::start_sync(app, state);
  return {};
}

AppResult<nlohmann::ordered_json> vemo_prepare_approval(AppState& state,
                                                        std::string_view device_public_key) {
  auto dek = state.require_dek();
  if (!dek) return app_fail(std::move(dek.error()));
  auto server = commands::current_server(state);
  if (!server) return app_fail(std::move(server.error()));
  // Having no server and having one that is not joined give the same error; the order of the tests
  // keeps the empty optional from being dereferenced.
  if (!*server || (*server)->registration_status != store::RegistrationStatus::Joined) {
    return app_fail(AppError::not_registered("no registered server"));
  }
  // The key is needed in two forms: the flows below take the base64 text, while wrap_key takes the
  // decoded bytes.
  const auto recipient = cc::b64_decode(device_public_key);
  if (!recipient) return app_fail(AppError::invalid_input("invalid device public key"));
  // Measured on the decoded bytes because padded base64 hides the difference: 31 and 32 bytes both
  // take 44 characters.
  if (recipient->size() != cc::kKeySize) {
    return app_fail(AppError::invalid_input("device public key must be 32 bytes"));
  }
  if (!flows::check_public_key(device_public_key, "device public key")) {
    return app_fail(AppError::invalid_input("invalid device public key"));
  }
  const std::string& server_id = (*server)->id;
  auto master_key =
      flows::encrypt_master_key_for_device(*state.db, dek->span(), server_id, device_public_key);
  if (!master_key) return client_fail(master_key);
  auto content_dek =
      flows::encrypt_content_dek_for_device(*state.db, dek->span(), server_id, device_public_key);
  if (!content_dek) return client_fail(content_dek);

  // With no mail keys held this stays an empty array, which is a valid answer. Versions 1 and 3
  // would give two grants in that order.
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  {
    // The map is ordered by version, so the grants come out ascending.
    std::lock_guard lock(state.mail_keys_mu);
    for (const auto& [version, key] : state.mail_keys) {
      auto wrapped = mail_crypto::wrap_key(key.span(), *recipient);
      // One key that cannot be wrapped fails the whole call, so the joining device is never handed
      // a partial set of grants.
      if (!wrapped) return app_fail(std::move(wrapped.error()));
      nlohmann::ordered_json grant = nlohmann::ordered_json::object();
      grant["version"] = version;
      grant["wrapped_key"] = std::move(*wrapped);
      grants.push_back(std::move(grant));
    }
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["encrypted_master_key"] = std::move(*master_key);
  answer["encrypted_content_dek"] = std::move(*content_dek);
  answer["mail_grants"] = std::move(grants);
  return answer;
}

}  // namespace devices

}  // namespace vemo
