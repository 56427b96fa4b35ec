// A mail server of our own on 127.0.0.1 over TLS (certificate from the test CA), serving the
// requests of the enrolment, mail-key and attachment-migration flows as the interface sends
// them, with real state: registration codes, devices (active or waiting), addition codes,
// the pending-join poll, approvals, the account's mail keys and grants, and a migration
// queue of plain originals that become sealed uploads.
//
// Every request outside "/vemo/" and "/.well-known/" must carry the request-signing header;
// the server checks it with its own derivation (X25519 of its key with the device's public
// key, HKDF-SHA256, HMAC-SHA256 over the seven-line canonical request), and also checks
// that the body hash is the hash of the bytes that arrived, that the time stamp is within
// five minutes and that no nonce comes twice. Device calls must carry the device bearer, the
// approval poll the pending bearer. A refused credential is answered 401 and tallied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_contract {

class FakeMailServer {
 public:
  struct Tally {
    int signed_verified = 0;  // signed requests whose signature checked out
    int signed_refused = 0;   // signed requests refused (bad, replayed, unknown device, ...)
    int bearer_verified = 0;
    int bearer_refused = 0;
    std::vector<std::string> refusals;  // why, one line per refused credential
  };
  // One request as it arrived (for tests that look at what the interface sent).
  struct Seen {
    std::string method;
    std::string target;  // path and query
    std::string authorization;
    nlohmann::json body;  // parsed JSON body, or null
  };
  struct MigrationItem {
    std::string id;
    std::string name;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> uploaded;
    nlohmann::json fields;  // the form fields of the upload
    bool switched = false;
    std::string failed;  // the reason reported, if any
  };

  // `device_token_issued` is told every device id and token the server hands out (the test
  // registers them with its hub).
  explicit FakeMailServer(
      std::function<void(const std::string&, const std::string&)> device_token_issued = {});
  ~FakeMailServer();
  FakeMailServer(const FakeMailServer&) = delete;
  FakeMailServer& operator=(const FakeMailServer&) = delete;

  [[nodiscard]] bool start();
  void stop();
  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  [[nodiscard]] static std::string ca_pem();

  // A one-time registration code for the first device.
  void add_registration_code(std::string code);
  // The next signed request, once verified, is answered with this status (401, 403) and a
  // {statusCode, message} body, as a server does that has second thoughts about a session.
  void refuse_next_signed(int status);
  void add_migration_item(std::string id, std::string name, std::vector<std::uint8_t> original);

  [[nodiscard]] Tally tally() const;
  [[nodiscard]] std::vector<Seen> seen() const;
  [[nodiscard]] std::optional<MigrationItem> migration_item(const std::string& id) const;
  // The server's record of a device (device_id, identifier, status, role, public_key), or null.
  [[nodiscard]] nlohmann::json device(const std::string& device_id) const;
  // The account's mail-key record: {current, public_key, recovery_public_key, grants by recipient}.
  [[nodiscard]] nlohmann::json mail_keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick_contract
