// The interface's side of its exchanges with the core and the mail server, in C++: what the
// web interface does around each command (address normalisation, which requests it signs
// and with which credential, how it reads the server's answers and which texts it shows),
// so that tests can run the enrolment, mail-key and migration flows end to end through the
// real router. Commands go through `Invoke`, HTTP through `Fetch`.
//
// Two places where the driver deliberately does not copy the interface's documented habit:
// - a failing "mail_local_draft_pushed" check counts as not pushed (the draft is not sent);
// - a 401 or 403 to the mail-key read does not forget the stored mail-key grants: such an
//   answer says nothing reliable about the grants, and forgetting them would leave the
//   device unable to open mail while offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/request.hpp"
#include "tests/support/https_fetch.hpp"

namespace tarnwick_contract {

using tarnwick_test_support::Fetch;
using tarnwick_test_support::HttpRequest;
using tarnwick_test_support::HttpResponse;

using Invoke = std::function<app_lib::Reply(const std::string& command, app_lib::Payload payload,
                                            app_lib::Headers headers)>;

// The server address as typed, normalised: trimmed, "https://" when no scheme is given,
// https only (http for the loopback hosts), trailing "/" removed. The error is the text the
// interface shows.
[[nodiscard]] std::expected<std::string, std::string> normalise_server_address(
    std::string_view typed);

// The sealed fields and the ciphertext of a framed seal reply.
struct Framed {
  nlohmann::json fields;
  std::vector<std::uint8_t> sealed;
};
[[nodiscard]] std::expected<Framed, std::string> read_frame(const std::vector<std::uint8_t>& reply);

// A request body as the interface builds it: none, JSON, or multipart form data.
struct RequestBody {
  enum class Kind { None, Json, Form } kind = Kind::None;
  nlohmann::json json;
  struct Part {
    std::string name;
    std::string value;
    std::string filename;  // set: a file part
    std::string type;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Part> form;
};

class InterfaceDriver {
 public:
  InterfaceDriver(Invoke invoke, Fetch fetch)
      : invoke_(std::move(invoke)), fetch_(std::move(fetch)) {}
  // Replaces how the driver's HTTP calls are made (before the first call).
  void set_fetch(Fetch fetch) { fetch_ = std::move(fetch); }

  // A command's JSON value, or its failure text.
  std::expected<nlohmann::json, std::string> call(const std::string& command,
                                                  nlohmann::json args = nullptr);
  // A raw-body command's reply.
  app_lib::Reply call_raw(const std::string& command, std::vector<std::uint8_t> body,
                          app_lib::Headers headers);

  // Re-reads "vemo_status": signing is on exactly when the vault is unlocked and the current
  // server is joined; the server address becomes the stored one.
  std::expected<nlohmann::json, std::string> status_check();

  // A request to the mail server with the credential its path calls for: signed (outside
  // "/vemo/" and "/.well-known/", when signing is on), the device bearer under "/vemo/", the
  // pending bearer for the approval poll, nothing for the two enrolment calls.
  using Body = RequestBody;
  std::expected<HttpResponse, std::string> request(const std::string& method,
                                                   const std::string& path_and_query,
                                                   Body body = {});
  std::expected<HttpResponse, std::string> request_json(const std::string& method,
                                                        const std::string& path_and_query,
                                                        nlohmann::json body) {
    return request(method, path_and_query, Body{Body::Kind::Json, std::move(body), {}});
  }

  // First-device registration: prepare, POST "/vemo/register/init", finalize, signing on.
  std::expected<void, std::string> register_first_device(std::string_view typed_address,
                                                         std::string_view code);
  // The owner's user name: availability, POST "/auth/owner", then the owner-created mark.
  std::expected<void, std::string> create_owner(std::string_view username);
  // Loads the mail keys: "setup", "missing" or "ready".
  std::expected<std::string, std::string> load_mail_keys();
  // A new mail key: prepare, POST "/mail/keys" (201), load again; answers the phrase.
  std::expected<std::string, std::string> create_mail_key();

  // On a joined device: a fresh code for another device.
  std::expected<std::string, std::string> request_addition_code();
  // On the joining device: prepare, POST "/vemo/register/device", store the pending join.
  std::expected<void, std::string> start_join(std::string_view typed_address,
                                              std::string_view code);
  // One approval poll: "pending", "rejected", or "approved" after finalizing the join.
  std::expected<std::string, std::string> poll_approval();
  // On the main device: approve a waiting device and grant it the mail keys.
  std::expected<void, std::string> approve(const std::string& device_id);

  // Migrates every attachment the server lists; answers the ids switched and refused.
  struct MigrationOutcome {
    std::vector<std::string> switched;
    std::vector<std::pair<std::string, std::string>> refused;  // id, reason
    std::vector<nlohmann::json> verdicts;  // every "mail_migration_verify" reply
  };
  std::expected<MigrationOutcome, std::string> migrate_attachments();

  // Waits until the draft has reached the server: polls "mail_local_draft_pushed" every
  // `every` up to `limit`, asking for a sync once after the first "false". A failing check
  // is not taken for "pushed".
  std::expected<void, std::string> wait_until_pushed(const std::string& draft_id,
                                                     std::chrono::milliseconds every,
                                                     std::chrono::milliseconds limit);

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] bool signing_on() const { return signing_on_; }
  // How many signature headers the core produced for this driver's requests.
  [[nodiscard]] int signatures_made() const { return signatures_; }
  [[nodiscard]] const std::string& join_server_id() const { return join_server_id_; }

 private:
  // The server's message (or error member) if the body has one.
  static std::optional<std::string> server_message(const HttpResponse& response);
  static nlohmann::json body_json(const HttpResponse& response);

  Invoke invoke_;
  Fetch fetch_;
  std::string address_;
  bool signing_on_ = false;
  int signatures_ = 0;
  std::string join_server_id_;
};

}  // namespace tarnwick_contract
